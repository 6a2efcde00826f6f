/*
 * Runs the desktop window, a service process and a rendered picture together in one test, and
 * compares the text shown with the text drawn, line by line.
 */
#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>

#include "TfrmMain.h"
#include "helpers/modal_driver.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

// The real program, its open command answered with a picture rendered now, against the real
// service over HTTPS: the picture's lines end up in Memo1.
TEST(ServiceEndToEnd, Button1ClickShowsThePicturesTextInMemo1) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "2"});
  const auto file = dir.path() / "dark theme.png";
  const std::vector<std::string> expected = {"Recognised by our own service", "本地识别服务"};
  RenderText({expected[0] + "\n" + expected[1], "Noto-Sans-CJK-SC", 13, "#d4d4d4", "#1e1e1e"}, file);

  TfrmMain window;
  RecognitionEndpoint endpoint;
  endpoint.host = "localhost";
  endpoint.port = static_cast<std::uint16_t>(service.port());
  endpoint.options.caPem = certs.CaPem();
  window.SetRecognitionEndpoint(endpoint);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ModalDriver driver;
  // Queued before the click, so that the choice is already waiting when the click asks for a file.
  driver.QueueChoice(QString::fromStdString(file.string()));
  window.Button1->click();
  ModalDriver::Settle();

  EXPECT_TRUE(driver.Messages().empty());
  const QString shown = window.Memo1->toPlainText();
  // The final newline is dropped by chopped(1) before the split; left in, it would give a third,
  // empty line.
  ASSERT_TRUE(shown.endsWith(QLatin1Char('\n'))) << shown.toStdString();
  const QStringList lines = shown.chopped(1).split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2) << shown.toStdString();
  // Some misreading is allowed: in the 29 characters of the first line four wrong ones pass
  // (0.138), five do not (0.172).
  for (int i = 0; i < 2; ++i)
    EXPECT_LE(CharacterErrorRate(expected[i], lines[i].toStdString()), 0.15) << lines[i].toStdString();
}

} // namespace
} // namespace ocrdesk
