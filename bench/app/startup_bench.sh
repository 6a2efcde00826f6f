#!/usr/bin/env bash
# Start-up of the program beside a bare Qt window (whole process to first paint, on Xvfb) and
# opening pictures into Image1 beside Qt's readers (offscreen). Usage: bench/app/startup_bench.sh
# [build dir] (default build); prints the medians and the ratios.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
for b in startup_bench open_picture_bench; do
  [ -x "$build/bench/app/$b" ] || { echo "build $build/bench/app/$b first" >&2; exit 2; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export XDG_RUNTIME_DIR=$out
xvfb-run -a -s "-screen 0 1920x1080x24" "$build/bench/app/startup_bench" --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/startup.json" --benchmark_out_format=json \
  >/dev/null 2>&1
QT_QPA_PLATFORM=offscreen "$build/bench/app/open_picture_bench" --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/open.json" --benchmark_out_format=json \
  >/dev/null 2>&1
python3 - "$out/startup.json" "$out/open.json" <<'PY'
import json, sys
def medians(path):
    return {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(path))["benchmarks"]
            if b.get("aggregate_name") == "median"}
s = medians(sys.argv[1])
print("start-up to first paint, medians of 9 x 20 runs (ms)")
print(f"  bare Qt window {s['BM_StartupBareQtWindow']:8.1f}")
print(f"  ocrdesk        {s['BM_StartupOcrdesk']:8.1f}   {s['BM_StartupOcrdesk'] / s['BM_StartupBareQtWindow']:.2f} x bare")
o = medians(sys.argv[2])
print("open into Image1 (read, decode, first paint), medians of 9 (ms)")
for name in ("Jpeg4000x3000", "Png1920x1080"):
    ours, qt = o[f"BM_Open{name}_Ours"], o[f"BM_Open{name}_QtReader"]
    print(f"  {name:14s} ours {ours:7.1f}  Qt {qt:7.1f}   {ours / qt:.2f} x Qt")
PY
