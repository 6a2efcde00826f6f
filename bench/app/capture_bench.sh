#!/usr/bin/env bash
# Screen capture on 1920x1080 and 3840x2160 screens: the X11 grab on Xvfb beside ImageMagick's
# import, and the desktop portal on headless Sway (tests/app/wayland/session.sh) beside grim, which
# the portal's wlr backend runs. Usage: bench/app/capture_bench.sh [build dir] (default build; built
# with tests and benchmarks); prints each screen's medians, the portal's time against the X11 grab's,
# and grim's PNG encoding apart (grim writing PNG less grim writing PPM). Then, where KWin is installed,
# a 1920x1080 output of headless KWin (tests/app/wayland/kwin_session.sh): KWin's own screenshot
# interface beside the KDE portal, which is what the program gets when KWin refuses it (the refusal
# is in its times).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/app/capture_bench
fixtures=$build/tests/app/wayland
for f in "$bench" "$fixtures/wayland_screenshot_test" "$fixtures/access_backend"; do
  [ -x "$f" ] || { echo "build $f first (cmake --build $build)" >&2; exit 2; }
done
command -v import >/dev/null || { echo "ImageMagick's import is missing (apt-get install imagemagick)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
options=(--benchmark_repetitions=9 --benchmark_report_aggregates_only=true --benchmark_format=json
  --benchmark_out_format=json)
for size in 1920x1080 3840x2160; do
  xvfb-run -a -s "-screen 0 ${size}x24" "$bench" "${options[@]}" --benchmark_out="$out/x11-$size.json" >/dev/null
  tests/app/wayland/session.sh "$fixtures" "$fixtures/wayland_screenshot_test" "$size" -- \
    "$bench" "${options[@]}" --benchmark_out="$out/wayland-$size.json" >/dev/null
  python3 - "$out/x11-$size.json" "$out/wayland-$size.json" "$size" <<'PY'
import json, sys
def medians(path):
    return {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
x11, wl = medians(sys.argv[1]), medians(sys.argv[2])
print(f"screen {sys.argv[3]}: medians in ms")
for name in sorted(set(x11) | set(wl)):
    a, b = x11.get(name), wl.get(name)
    ratio = f"{b / a:6.2f} x X11" if a and b else ""
    print(f"  {name:28s} X11 {a if a else float('nan'):9.2f}   Wayland {b if b else float('nan'):9.2f}   {ratio}")
if "BM_GrimPng" in wl and "BM_GrimPpm" in wl:
    print(f"  grim's PNG encoding (PNG - PPM): {wl['BM_GrimPng'] - wl['BM_GrimPpm']:.2f} ms")
PY
done

kwin_session=tests/app/wayland/kwin_session.sh
if [ -x "$fixtures/kwin_screenshot_test" ]; then
  kwin_options=("${options[@]}" --benchmark_filter='BM_CaptureDesktop|BM_CaptureAndWritePng|BM_ClickToFrozenPicture')
  status=0
  "$kwin_session" "$fixtures/kwin_screenshot_test" 1 "$bench" -- \
    "$bench" "${kwin_options[@]}" --benchmark_out="$out/kwin.json" >/dev/null || status=$?
  [ $status -eq 0 ] && "$kwin_session" "$fixtures/kwin_screenshot_test" 1 - -- \
    "$bench" "${kwin_options[@]}" --benchmark_out="$out/kde-portal.json" >/dev/null || status=$?
  if [ $status -eq 0 ]; then
    python3 - "$out/kwin.json" "$out/kde-portal.json" <<'PY'
import json, sys
def medians(path):
    return {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
kwin, portal = medians(sys.argv[1]), medians(sys.argv[2])
print("headless KWin 1920x1080: medians in ms")
for name in sorted(kwin):
    print(f"  {name:28s} ScreenShot2 {kwin[name]:9.2f}   KDE portal {portal.get(name, float('nan')):9.2f}")
PY
  else
    echo "headless KWin: not measured (kwin_session.sh exited $status)"
  fi
fi
