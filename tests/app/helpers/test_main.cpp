#include "application.h"

#include <QtGlobal>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without an X server (test discovery at build time, a bare shell) the windows
  // are built offscreen; the tests that need X11 skip themselves then.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  ocrdesk::Application application(argc, argv);
  return RUN_ALL_TESTS();
}
