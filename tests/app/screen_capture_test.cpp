// Where there is no desktop to capture, the user is told so instead of being shown a black picture.

#include "TShape.h"
#include "TfrmScreen.h"
#include "capture_desktop.h"
#include "capture_source.h"
#include "common/error.h"
#include "helpers/modal_driver.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace ocrdesk {
namespace {

TEST(ScreenCapture, OffscreenPlatformHasNoPictureAndSaysWhy) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  try {
    CaptureDesktop();
    FAIL() << "a picture was returned";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "无法截取屏幕：桌面不是 X11 会话（平台“offscreen”）");
  }
}

TEST(ScreenCapture, WindowStillOpensAfterTheCaptureFailedAndTheErrorIsShown) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  MemoryStream stream;
  const std::uint8_t left_over[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  stream.Write(left_over, sizeof left_over);
  ImageStream = &stream;
  const std::unique_ptr<CaptureSource> x11 = MakeX11Capture();

  test::ModalDriver driver;
  auto screen = std::make_unique<TfrmScreen>(*x11);
  ASSERT_EQ(driver.Messages().size(), 1u);
  EXPECT_EQ(driver.Messages()[0].caption, QStringLiteral("OCR识别"));
  EXPECT_TRUE(driver.Messages()[0].text.startsWith(QStringLiteral("无法截取屏幕：")));
  EXPECT_EQ(driver.Messages()[0].icon, QMessageBox::Critical);
  // The stream was emptied before the capture was tried, so nothing of before can be sent.
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_FALSE(screen->HasSnapshot());

  screen->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
  EXPECT_TRUE(screen->isVisible());
  EXPECT_FALSE(screen->findChild<TShape*>("Shape1")->isVisible());
  screen->close();
  EXPECT_EQ(stream.Size(), 0);
  screen.reset();
  ImageStream = nullptr;
}

} // namespace
} // namespace ocrdesk
