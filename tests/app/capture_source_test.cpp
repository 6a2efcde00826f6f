// Which capture source a session gets.

#include "capture_source.h"

#include <gtest/gtest.h>

#include <limits>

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

struct RatioCase {
  QSize picture;
  QSize screen;
  qreal screen_ratio;
  qreal expected;
};

class ScreenPixelRatioTable : public ::testing::TestWithParam<RatioCase> {};

TEST_P(ScreenPixelRatioTable, DevicePixelsPerLogicalPixel) {
  const RatioCase& c = GetParam();
  EXPECT_EQ(ScreenPixelRatio(c.picture, c.screen, c.screen_ratio), c.expected)
      << c.picture.width() << "x" << c.picture.height() << " on " << c.screen.width() << "x" << c.screen.height()
      << " at " << c.screen_ratio;
}

INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenPixelRatioTable,
    ::testing::Values(RatioCase{{1920, 1080}, {1920, 1080}, 1.0, 1.0},
                      RatioCase{{3840, 2160}, {1920, 1080}, 2.0, 2.0},
                      // Qt draws at the next whole ratio where the compositor scales by a fraction.
                      RatioCase{{1920, 1080}, {1280, 720}, 2.0, 1.5}, RatioCase{{1920, 1080}, {1536, 864}, 2.0, 1.25},
                      // The sizes decide where Qt draws at 1: an X11 client on a scaled Wayland desktop,
                      // which the compositor scales up.
                      RatioCase{{1920, 1080}, {960, 540}, 1.0, 2.0}, RatioCase{{1920, 1080}, {1280, 720}, 1.0, 1.5},
                      // GNOME's layout in device pixels: the picture as wide as the screen is not 1:1.
                      RatioCase{{1920, 1080}, {1920, 1080}, 2.0, 2.0},
                      RatioCase{{1920, 1080}, {1920, 1080}, 3.0, 3.0},
                      RatioCase{{1080, 1920}, {1080, 1920}, 2.0, 2.0},
                      // A ratio Qt cannot have is no reason to doubt the sizes.
                      RatioCase{{1920, 1080}, {1920, 1080}, 0.5, 1.0},
                      RatioCase{{1920, 1080}, {1920, 1080}, std::numeric_limits<qreal>::quiet_NaN(), 1.0},
                      // Nothing to divide by: the picture is taken as it is.
                      RatioCase{{1920, 1080}, {0, 0}, 2.0, 1.0}, RatioCase{{}, {1920, 1080}, 2.0, 1.0}));

} // namespace
} // namespace ocrdesk
