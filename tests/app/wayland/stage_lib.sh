# What the headless desktop stages share, sourced by session.sh, kwin_session.sh and
# gnome_session.sh: a scratch folder whose processes end with the script, private buses, waiting.
# shellcheck shell=bash

# stage_workspace PREFIX: makes $dir; every process recorded with `started` is stopped, and waited
# for, when the script exits, so a stage leaves nothing running.
stage_workspace() {
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap stage_cleanup EXIT
}
stage_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
started() { pids+=("$!"); }
show_logs() { for f in "$dir"/*.log; do echo "== $f"; tail -n 30 "$f"; done; }

# private_bus TYPE ADDRESS_FILE SERVICE_DIR LOG: a bus of our own that anyone in the session may
# use and watch; its address is written to ADDRESS_FILE once it listens.
private_bus() {
  cat >"$dir/$1.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>$1</type><listen>unix:dir=$dir</listen><servicedir>$3</servicedir>
<policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$dir/$1.conf" --nofork --print-address=3 3>"$2" >"$4" 2>&1 &
  started
}

# wait_for WHAT TEST...: up to 15 s for TEST to pass; otherwise the logs and a failure.
wait_for() {
  local what=$1 i
  shift
  for i in $(seq 300); do "$@" && return 0; sleep 0.05; done
  show_logs
  echo "the headless desktop did not start: no $what" >&2
  exit 1
}
