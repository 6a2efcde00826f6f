#!/usr/bin/env bash
# Runs a command inside a headless KDE desktop of its own: KWin on its virtual backend with one
# 1920x1080 output at the given scale, XWayland, a private session bus whose service folder is empty,
# xdg-desktop-portal with the KDE backend, and a window that fills the output with a known picture.
#
#   kwin_session.sh PICTURE_PROGRAM SCALE TRUSTED_PROGRAM -- COMMAND...
# "PICTURE_PROGRAM --show-picture W H SCALE" shows the picture (device pixels W x H) and prints
# "shown" once it is on the screen. A TRUSTED_PROGRAM path installs, for this session only, a
# desktop file that grants that program KWin's screenshot interface, as the package's does for the
# installed program; "-" installs none, so KWin refuses and the portal answers. The command gets
# WAYLAND_DISPLAY, DISPLAY (KWin's XWayland), DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
# XDG_CURRENT_DESKTOP=KDE and QT_QPA_PLATFORM=wayland.
# Exits 77 (skipped) when the desktop cannot be had here.
set -euo pipefail
picture_program=$1 scale=$2 trusted=$3
shift 3
[ "${1:-}" = "--" ] && shift

skip() { echo "SKIPPED: headless KDE desktop: $*"; exit 77; }
portal_kde=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
for tool in kwin_wayland Xwayland dbus-daemon /usr/libexec/xdg-desktop-portal "$portal_kde"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# XWayland refuses a socket folder without its sticky bit; a private mount of our own gives one
# without touching the machine's.
if [ -z "${OCRDESK_KWIN_PRIVATE_MOUNTS:-}" ] && [ ! -k /tmp/.X11-unix ] && [ -d /tmp/.X11-unix ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "/tmp/.X11-unix has no sticky bit and private mounts are not available"
  exec env OCRDESK_KWIN_PRIVATE_MOUNTS=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "$0" "$picture_program" "$scale" \
    "$trusted" -- "$@"
fi

. "$(dirname "$0")/stage_lib.sh"
stage_workspace ocrdesk-kwin

# The KDE portal saves its picture under the home's Pictures folder and fails without one.
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data
export XDG_DATA_DIRS=$dir/share:/usr/share XDG_CURRENT_DESKTOP=KDE XDG_DESKTOP_PORTAL_DIR=$dir/portals
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME/Pictures" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$dir/services" "$dir/portals" "$dir/share/applications"
unset XDG_SESSION_TYPE DISPLAY WAYLAND_DISPLAY

# KWin matches the first word of Exec against the caller's /proc/PID/exe, links resolved.
if [ "$trusted" != - ]; then
  program=$(readlink -f "$trusted")
  cat >"$dir/share/applications/ocrdesk-test.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=ocrdesk under test
Exec=$program
X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2
DESKTOP
fi

private_bus session "$dir/bus-address" "$dir/services" "$dir/dbus.log"

wait_for "session bus" test -s "$dir/bus-address"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# Debian's KWin carries cap_sys_resource, which a container cannot grant: a plain copy drops it.
cp /usr/bin/kwin_wayland "$dir/kwin_wayland"
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$dir/kwin_wayland" --virtual --xwayland --width $((1920 / scale)) --height $((1080 / scale)) \
  --scale "$scale" --no-lockscreen --no-global-shortcuts --no-kactivities --socket wayland-kde \
  "sh -c 'echo \$DISPLAY > $dir/display'" >"$dir/kwin.log" 2>&1 &
started
has_name() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; }
wait_for "Wayland socket" test -S "$XDG_RUNTIME_DIR/wayland-kde"
wait_for "KWin on the bus" has_name org.kde.KWin
# KWin starts its XWayland on a display of its choosing and tells only the programs it starts.
wait_for "XWayland display" test -s "$dir/display"
DISPLAY=$(cat "$dir/display")
export WAYLAND_DISPLAY=wayland-kde QT_QPA_PLATFORM=wayland DISPLAY

cp /usr/share/xdg-desktop-portal/portals/kde.portal "$dir/portals/"
"$portal_kde" >"$dir/portal-kde.log" 2>&1 &
started
wait_for "KDE portal backend" has_name org.freedesktop.impl.portal.desktop.kde
/usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
started
wait_for "desktop portal" has_name org.freedesktop.portal.Desktop

"$picture_program" --show-picture 1920 1080 "$scale" >"$dir/picture.out" 2>"$dir/picture.log" &
started
wait_for "picture on the screen" grep -q shown "$dir/picture.out"
status=0
"$@" || status=$?
[ $status -eq 0 ] || show_logs
exit $status
