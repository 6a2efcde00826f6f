#!/usr/bin/env bash
# Runs a command inside a headless GNOME desktop of its own: GNOME Shell on one 1920x1080 virtual
# monitor, a private session bus that starts the desktop portal, its GNOME and GTK backends, the
# permission store and dconf from the machine's service files, and a window that fills the monitor
# with a known picture.
#
#   gnome_session.sh PICTURE_PROGRAM SCALE -- COMMAND...
# "PICTURE_PROGRAM --show-picture W H SCALE" shows the picture (device pixels W x H) and prints
# "shown" once it is on the screen. A SCALE other than 1 is set through mutter's DisplayConfig before
# the picture is shown; a fractional one (1.5) turns on mutter's fractional scaling first, as a user
# would in the settings. The command gets WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
# XDG_CURRENT_DESKTOP=GNOME, QT_QPA_PLATFORM=wayland and OCRDESK_GNOME_DRIVER (gnome_input.py, the
# pointer and keys through mutter's RemoteDesktop interface).
# Exits 77 (skipped) when the desktop cannot be had here.
set -euo pipefail
picture_program=$1 scale=$2
shift 2
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: headless GNOME desktop: $*"; exit 77; }
for tool in gnome-shell gsettings gdbus dbus-daemon dbus-update-activation-environment /usr/bin/python3 /usr/libexec/xdg-desktop-portal \
  /usr/libexec/xdg-desktop-portal-gnome /usr/libexec/xdg-desktop-portal-gtk /usr/libexec/xdg-permission-store; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null || skip "python3-gi is not installed"

# With /run/systemd/seats present mutter takes the machine for a logind one, asks logind for a
# session and gives up; hiding the whole folder (hiding only seats is not enough) makes it run as a
# plain headless compositor. A private mount namespace keeps the machine's folder as it is.
if [ -z "${OCRDESK_GNOME_PRIVATE_MOUNTS:-}" ] && [ -e /run/systemd/seats ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "/run/systemd/seats exists and private mounts are not available to hide it"
  exec env OCRDESK_GNOME_PRIVATE_MOUNTS=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs tmpfs /run/systemd && exec "$0" "$@"' "$0" "$picture_program" "$scale" -- "$@"
fi

. "$(dirname "$0")/stage_lib.sh"
stage_workspace ocrdesk-gnome

export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome XDG_DESKTOP_PORTAL_DIR=$dir/portals
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$dir/services" "$dir/portals"
unset XDG_SESSION_TYPE DISPLAY WAYLAND_DISPLAY XDG_SESSION_ID
cp /usr/share/xdg-desktop-portal/portals/gnome-shell.portal /usr/share/xdg-desktop-portal/portals/gnome.portal \
  /usr/share/xdg-desktop-portal/portals/gtk.portal "$dir/portals/"
for service in org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome \
  org.freedesktop.impl.portal.desktop.gtk org.freedesktop.impl.portal.PermissionStore ca.desrt.dconf; do
  # Started by the bus itself, not through systemd, which this session has none of.
  grep -v '^SystemdService=' "/usr/share/dbus-1/services/$service.service" >"$dir/services/$service.service"
done

mkdir -p "$dir/no-services"
private_bus session "$dir/bus-address" "$dir/services" "$dir/dbus.log"
# As root, mutter asks the system bus about the power button and, with no answer, waits 25 s; an
# empty bus of our own answers at once that nobody is there.
private_bus system "$dir/system-bus-address" "$dir/no-services" "$dir/system-dbus.log"

wait_for "session bus" test -s "$dir/bus-address"
wait_for "system bus" test -s "$dir/system-bus-address"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/system-bus-address")
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

# GNOME Shell tells of its disabled screen lock (no display manager here) in a banner across the
# top of the screen, which would be in the pictures; the session's own settings turn banners off.
gsettings set org.gnome.desktop.notifications show-banners false
# Each input helper starts by pushing the pointer into the top-left corner to know where it is; the
# hot corner would toggle the overview each time, and with it over the picture the dialogs' keys
# and clicks go astray.
gsettings set org.gnome.desktop.interface enable-hot-corners false
# Mutter offers fractional scales only with its framebuffer scaling, which also lays the monitors out
# in logical pixels; without it, the layout is in device pixels and the scale is a whole number.
case $scale in
  *.*) gsettings set org.gnome.mutter experimental-features "['scale-monitor-framebuffer']" ;;
esac

gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-gnome --virtual-monitor 1920x1080 \
  >"$dir/gnome-shell.log" 2>&1 &
started
has_name() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; }
wait_for "Wayland socket" test -S "$XDG_RUNTIME_DIR/wayland-gnome"
# The shell takes its names one by one as it comes up; these two are among the last.
wait_for "mutter's RemoteDesktop" has_name org.gnome.Mutter.RemoteDesktop
wait_for "GNOME Shell's access dialog" has_name org.gnome.Shell.Portal
export WAYLAND_DISPLAY=wayland-gnome QT_QPA_PLATFORM=wayland
# The portal's backends are started by the bus, with the bus's environment: without the display
# they exit at once.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP \
  XDG_DESKTOP_PORTAL_DIR HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME DBUS_SYSTEM_BUS_ADDRESS

# Started now, so that its start is not counted against the first screenshot.
dbus-send --session --print-reply --reply-timeout=20000 --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.Screenshot string:version >/dev/null ||
  { show_logs; echo "the desktop portal did not start" >&2; exit 1; }

export OCRDESK_GNOME_DRIVER=$here/gnome_input.py
if [ "$scale" != 1 ]; then
  /usr/bin/python3 "$OCRDESK_GNOME_DRIVER" scale "$scale" >"$dir/scale.log" 2>&1 || { show_logs; echo "scale $scale refused" >&2; exit 1; }
fi

"$picture_program" --show-picture 1920 1080 "$scale" >"$dir/picture.out" 2>"$dir/picture.log" &
started
wait_for "picture on the screen" grep -q shown "$dir/picture.out"
# The shell opens its overview once it has started, over every window; closed, the picture's
# window is what the monitor shows.
shell_property() {
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method "org.freedesktop.DBus.Properties.$1" org.gnome.Shell OverviewActive "${@:2}"
}
shell_property Set '<false>' >/dev/null
overview_closed() { shell_property Get | grep -q false; }
wait_for "the overview closed" overview_closed
status=0
"$@" || status=$?
[ $status -eq 0 ] || show_logs
exit $status
