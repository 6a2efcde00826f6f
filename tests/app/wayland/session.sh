#!/usr/bin/env bash
# Runs a command inside a headless Wayland desktop of its own: Sway (in a user namespace when run as
# root, which Sway refuses), a private session bus whose service folder is empty (so no document
# portal starts and mounts anything), PipeWire, xdg-desktop-portal with its wlr backend, the
# permission store (its files in the session's folder) and a stand-in Access backend. Each output
# shows a known picture.
#
#   session.sh FIXTURES_DIR PICTURE_WRITER OUTPUTS -- COMMAND...
# OUTPUTS is a comma-separated list of sizes in device pixels, each with its scale when not 1
# ("1024x768,800x600", "1920x1080@1.5"), laid out left to right; the first is the primary. "PICTURE_WRITER --write-picture PATH W H N" writes output N's picture. The command gets
# WAYLAND_DISPLAY, DISPLAY (Sway's XWayland), SWAYSOCK, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR.
# Exits 77 (skipped) when the desktop cannot be had here.
set -euo pipefail
fixtures=$1 writer=$2 outputs=$3
shift 3
[ "${1:-}" = "--" ] && shift

skip() { echo "SKIPPED: headless Wayland desktop: $*"; exit 77; }
for tool in sway swaybg grim pipewire dbus-daemon /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr \
  /usr/libexec/xdg-permission-store Xwayland; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

. "$(dirname "$0")/stage_lib.sh"
stage_workspace ocrdesk-wayland

export XDG_RUNTIME_DIR=$dir/run
mkdir -m 700 "$XDG_RUNTIME_DIR" "$dir/services" "$dir/portals"

# Outputs and their pictures; Sway 1.7 cannot remove headless outputs, so their number is fixed at
# start and each one's place is given.
IFS=, read -r -a sizes <<<"$outputs"
config=$dir/sway.conf
: >"$config"
x=0 n=1
for output in "${sizes[@]}"; do
  size=${output%@*} scale=1
  [ "$size" != "$output" ] && scale=${output#*@}
  w=${size%x*} h=${size#*x}
  "$writer" --write-picture "$dir/output-$n.png" "$w" "$h" "$n"
  echo "output HEADLESS-$n resolution ${w}x${h} position $x 0 scale $scale bg $dir/output-$n.png fill" >>"$config"
  x=$((x + $(awk -v w="$w" -v s="$scale" 'BEGIN { printf "%d", w / s + 0.5 }'))) n=$((n + 1))
done
cat >>"$config" <<CONF
xwayland enable
exec sh -c 'echo "\$DISPLAY" > $dir/display'
CONF

private_bus session "$dir/bus-address" "$dir/services" "$dir/dbus.log"

namespace=()
[ "$(id -u)" -eq 0 ] && namespace=(unshare --user --map-user=1000 --map-group=1000)
if [ ${#namespace[@]} -gt 0 ] && ! unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null; then
  skip "Sway refuses to run as root and user namespaces are not available"
fi
env -u DISPLAY -u WAYLAND_DISPLAY WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_HEADLESS_OUTPUTS=${#sizes[@]} "${namespace[@]}" sway -c "$config" >"$dir/sway.log" 2>&1 &
started

wait_for "Wayland socket" test -S "$XDG_RUNTIME_DIR/wayland-1"
wait_for "session bus" test -s "$dir/bus-address"
wait_for "XWayland display" test -s "$dir/display"
SWAYSOCK=$(echo "$XDG_RUNTIME_DIR"/sway-ipc.*.sock)
export SWAYSOCK WAYLAND_DISPLAY=wayland-1 XDG_CURRENT_DESKTOP=sway XDG_DESKTOP_PORTAL_DIR=$dir/portals
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus-address")
DISPLAY=$(cat "$dir/display")
export DBUS_SESSION_BUS_ADDRESS DISPLAY
unset XDG_SESSION_TYPE

cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$dir/portals/"
cat >"$dir/portals/ocrdesk-test.portal" <<CONF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.ocrdesktest
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=sway;
CONF

# The wlr backend aborts unless a PipeWire daemon runs.
pipewire >"$dir/pipewire.log" 2>&1 &
started
wait_for "PipeWire socket" test -S "$XDG_RUNTIME_DIR/pipewire-0"
/usr/libexec/xdg-desktop-portal-wlr >"$dir/portal-wlr.log" 2>&1 &
started
"$fixtures/access_backend" org.freedesktop.impl.portal.desktop.ocrdesktest >"$dir/access.log" 2>&1 &
started
# The portal keeps the user's answers to its permission dialogs in the permission store; the session's
# own, in a data folder of the session's.
XDG_DATA_HOME=$dir/data /usr/libexec/xdg-permission-store --replace >"$dir/permission-store.log" 2>&1 &
started
has_name() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true; }
wait_for "wlr portal backend" has_name org.freedesktop.impl.portal.desktop.wlr
wait_for "Access stand-in" has_name org.freedesktop.impl.portal.desktop.ocrdesktest
wait_for "permission store" has_name org.freedesktop.impl.portal.PermissionStore
/usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
started
wait_for "desktop portal" has_name org.freedesktop.portal.Desktop

status=0
"$@" || status=$?
[ $status -eq 0 ] || show_logs
exit $status
