// Which capture source a session gets.

#include "capture_source.h"

#include <gtest/gtest.h>

namespace ocrdesk {
namespace {

struct SessionCase {
  const char* wayland_display;
  const char* session_type;
  bool wayland;
};

class WaylandSessionTable : public ::testing::TestWithParam<SessionCase> {};

TEST_P(WaylandSessionTable, EitherVariableNamesAWaylandSession) {
  const SessionCase& c = GetParam();
  EXPECT_EQ(IsWaylandSession(c.wayland_display, c.session_type), c.wayland)
      << "WAYLAND_DISPLAY=" << c.wayland_display << " XDG_SESSION_TYPE=" << c.session_type;
}

INSTANTIATE_TEST_SUITE_P(Sessions, WaylandSessionTable,
                         ::testing::Values(SessionCase{"", "", false}, SessionCase{"", "x11", false},
                                           SessionCase{"", "tty", false}, SessionCase{"wayland-0", "", true},
                                           // The program on XWayland, started from a terminal that
                                           // kept the compositor's variables.
                                           SessionCase{"wayland-1", "x11", true},
                                           SessionCase{"", "wayland", true},
                                           SessionCase{"wayland-0", "wayland", true}));

struct DesktopCase {
  const char* current_desktop;
  bool kde;
};

class KdeDesktopTable : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(KdeDesktopTable, KdeIsOneNameOfTheList) {
  EXPECT_EQ(IsKdeDesktop(GetParam().current_desktop), GetParam().kde)
      << "XDG_CURRENT_DESKTOP=" << GetParam().current_desktop;
}

INSTANTIATE_TEST_SUITE_P(Desktops, KdeDesktopTable,
                         ::testing::Values(DesktopCase{"KDE", true}, DesktopCase{"kde", true},
                                           DesktopCase{"GNOME:KDE", true}, DesktopCase{"KDE:", true},
                                           DesktopCase{"", false}, DesktopCase{"GNOME", false},
                                           DesktopCase{"ubuntu:GNOME", false}, DesktopCase{"sway", false},
                                           DesktopCase{"KDEX", false}, DesktopCase{"X-KDE", false},
                                           DesktopCase{"KD", false}));

TEST(ScreenPixelRatio, DevicePixelsPerLogicalPixel) {
  EXPECT_EQ(ScreenPixelRatio({1920, 1080}, {1920, 1080}), 1.0);
  EXPECT_EQ(ScreenPixelRatio({3840, 2160}, {1920, 1080}), 2.0);
  EXPECT_EQ(ScreenPixelRatio({1920, 1080}, {1280, 720}), 1.5);
  EXPECT_EQ(ScreenPixelRatio({1920, 1080}, {1536, 864}), 1.25);
  // Nothing to divide by: the picture is taken as it is.
  EXPECT_EQ(ScreenPixelRatio({1920, 1080}, {0, 0}), 1.0);
  EXPECT_EQ(ScreenPixelRatio({}, {1920, 1080}), 1.0);
}

} // namespace
} // namespace ocrdesk
