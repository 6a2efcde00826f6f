#include "recognition/build_settings.h"
#include "recognition/recognition.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace ocrdesk {
namespace {

// The settings pass through a generated source as byte lists; what comes out
// must be exactly what the build was configured with.
TEST(BuildSettings, HostIsTheConfiguredOne) {
  EXPECT_EQ(RecognitionHost, OCRDESK_CONFIGURED_HOST);
}

TEST(BuildSettings, CertificatesAreTheConfiguredFile) {
  const std::string file = OCRDESK_CONFIGURED_CA_FILE;
  if (file.empty()) {
    EXPECT_TRUE(RecognitionCaPem.empty());
    return;
  }
  EXPECT_EQ(RecognitionCaPem, test::ReadFileBytes(file));
}

TEST(BuildSettings, DefaultEndpointUsesThem) {
  const RecognitionEndpoint endpoint = DefaultRecognitionEndpoint();
  EXPECT_EQ(endpoint.host, OCRDESK_CONFIGURED_HOST);
  EXPECT_EQ(endpoint.port, 443);
  EXPECT_EQ(endpoint.options.caPem, RecognitionCaPem);
  EXPECT_EQ(contract::kPath, "/aidemo");
}

} // namespace
} // namespace ocrdesk
