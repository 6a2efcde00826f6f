#!/usr/bin/env bash
# Desktop capture and full-screen PNG against ImageMagick's import, on 1920x1080 and 3840x2160 Xvfb
# screens. Usage: bench/app/capture_bench.sh [build dir] (default build); prints each screen's medians
# and our time as a share of import's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench=$build/bench/app/capture_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target capture_bench)" >&2; exit 2; }
command -v import >/dev/null || { echo "ImageMagick's import is missing (apt-get install imagemagick)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for size in 1920x1080 3840x2160; do
  xvfb-run -a -s "-screen 0 ${size}x24" "$bench" --benchmark_repetitions=9 --benchmark_format=json \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/$size.json" --benchmark_out_format=json >/dev/null
  python3 - "$out/$size.json" "$size" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
imp = runs["BM_ImageMagickImportRootPng"]
print(f"screen {sys.argv[2]}: medians in ms")
for name, t in runs.items():
    print(f"  {name:32s} {t:9.2f}   {t / imp:6.3f} x import")
PY
done
