/*
 * Runs the service's command-line parser in process and compares the options it fills in with what
 * the arguments asked for. Lists expected to parse go through one helper that adds a certificate
 * and key pair, so a case names just the flags it is about. Lists expected to be refused must make
 * the parser throw std::invalid_argument, while a false return stands for the help request.
 */
#include <gtest/gtest.h>

#include "service/options.h"

namespace ocrdesk {
namespace {

// The list is taken by value so the pair can be appended to it. A throw from the parser ends the
// calling test.
ServiceOptions Parse(std::vector<std::string> args) {
  args.insert(args.end(), {"--cert", "c.pem", "--key", "k.pem"});
  ServiceOptions options;
  std::string usage;
  EXPECT_TRUE(ParseServiceOptions(args, options, usage));
  return options;
}

TEST(ServiceOptions, DefaultsBindLoopbackOnTheHttpsPort) {
  const ServiceOptions options = Parse({});
  EXPECT_EQ(options.listen.host, "127.0.0.1");
  EXPECT_EQ(options.listen.port, 443);
  EXPECT_EQ(options.engine.languages, "chi_sim+eng");
  EXPECT_EQ(options.http.maxBodyBytes, 64u << 20);
}

TEST(ServiceOptions, ReadsListenAddressesAndLimits) {
  EXPECT_EQ(Parse({"--listen", "0.0.0.0:8443"}).listen.port, 8443);
  EXPECT_EQ(Parse({"--listen", "0.0.0.0:8443"}).listen.host, "0.0.0.0");
  // The brackets keep the address's own colons apart from the one before the port, and are gone
  // from the stored host.
  EXPECT_EQ(Parse({"--listen", "[::1]:0"}).listen.host, "::1");
  EXPECT_EQ(Parse({"--listen", "[::1]:0"}).listen.port, 0);
  const ServiceOptions options =
      Parse({"--workers", "3", "--queue", "0", "--max-body", "1000", "--body-budget", "5000", "--max-pixels",
             "99", "--time-limit", "250", "--connection-time", "1500"});
  EXPECT_EQ(options.dispatch.workers, 3u);
  EXPECT_EQ(options.dispatch.queueLength, 0u);
  EXPECT_EQ(options.http.maxBodyBytes, 1000u);
  EXPECT_EQ(options.http.bodyBudgetBytes, 5000u);
  EXPECT_EQ(options.recognition.maxPixels, 99u);
  EXPECT_EQ(options.http.timeLimit.count(), 250);
  EXPECT_EQ(options.http.connectionTime.count(), 1500);
  const ServiceOptions transport = Parse(
      {"--handshake-timeout", "100", "--header-timeout", "200", "--read-timeout", "300", "--body-rate", "400",
       "--write-timeout", "500", "--keep-alive", "0", "--connections", "7", "--connections-per-client", "3",
       "--drain-timeout", "600"});
  EXPECT_EQ(transport.http.handshakeTimeout.count(), 100);
  EXPECT_EQ(transport.http.headerTimeout.count(), 200);
  EXPECT_EQ(transport.http.readTimeout.count(), 300);
  EXPECT_EQ(transport.http.bodyRate, 400u);
  EXPECT_EQ(transport.http.writeTimeout.count(), 500);
  EXPECT_EQ(transport.http.keepAlive.count(), 0);
  EXPECT_EQ(transport.http.connections, 7u);
  EXPECT_EQ(transport.http.connectionsPerClient, 3u);
  EXPECT_EQ(transport.http.drainTimeout.count(), 600);
}

TEST(ServiceOptions, RefusesWhatItCannotUse) {
  // Zero is refused for the worker count, though a queue length of zero is accepted above. The
  // body budget of 1000 is refused because it could not hold one body of 2000.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "localhost"},
      {"--listen", "1.2.3.4:99999"},
      {"--listen", "[::1]443"},
      {"--workers", "0"},
      {"--workers", "many"},
      {"--max-body", "-1"},
      {"--time-limit", "10ms"},
      {"--frobnicate", "1"},
      {"--workers"},
      {"--max-body", "2000", "--body-budget", "1000"},
      {"--connections", "0"},
      {"--connections-per-client", "0"},
      {"--body-rate", "0"},
      {"--header-timeout", "0"},
  };
  for (auto args : bad) {
    args.insert(args.end(), {"--cert", "c.pem", "--key", "k.pem"});
    ServiceOptions options;
    std::string usage;
    EXPECT_THROW(ParseServiceOptions(args, options, usage), std::invalid_argument) << args[0];
  }
  ServiceOptions options;
  std::string usage;
  // The address is valid here; what is wanting is the certificate and key.
  EXPECT_THROW(ParseServiceOptions({"--listen", "127.0.0.1:1"}, options, usage), std::invalid_argument);
  // Help needs no certificate or key, and reports through the return value instead of a throw.
  EXPECT_FALSE(ParseServiceOptions({"--help"}, options, usage));
  EXPECT_NE(usage.find("--max-pixels"), std::string::npos);
}

} // namespace
} // namespace ocrdesk
