// Where there is no desktop to capture, the user is told so instead of being shown a black picture.

#include "TShape.h"
#include "TfrmScreen.h"
#include "capture_desktop.h"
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
    EXPECT_EQ(
        std::string(error.what()),
        "Cannot take a picture of the screen: the desktop is not an X11 session (platform \"offscreen\"); "
        "screen capture under Wayland is not supported yet");
  }
}

TEST(ScreenCapture, WindowStillOpensAfterTheCaptureFailedAndTheErrorIsShown) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  MemoryStream stream;
  const std::uint8_t left_over[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  stream.Write(left_over, sizeof left_over);
  ImageStream = &stream;
  TfrmScreen::SetDesktopCapture({});

  test::ModalDriver driver;
  auto screen = std::make_unique<TfrmScreen>();
  ASSERT_EQ(driver.Messages().size(), 1u);
  EXPECT_EQ(driver.Messages()[0].caption, QStringLiteral("OCR识别"));
  EXPECT_TRUE(driver.Messages()[0].text.startsWith(QStringLiteral("Cannot take a picture of the screen: ")));
  EXPECT_EQ(driver.Messages()[0].icon, QMessageBox::Critical);
  // The stream was emptied before the capture was tried, so nothing of before can be sent.
  EXPECT_EQ(stream.Size(), 0);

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
