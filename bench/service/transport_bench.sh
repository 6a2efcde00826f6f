#!/usr/bin/env bash
# Builds the service as it was just before its transport became event-driven (the parent of the
# commit that made it so) in a temporary folder, then runs transport_bench against that build and
# this one in one run. Both run the Tesseract engine; the pictures' decoding has changed since, so
# not only the transport differs. Usage: bench/service/transport_bench.sh [BUILD_DIR] [options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
build=${1:-build}
shift || true

# The older service's HTTP layer is cpp-httplib, which nothing in this tree needs any more.
ensure_packages libcpp-httplib-dev

change=$(git log --format=%H -1 --grep='^Service HTTP layer on Boost.Beast')
if [ -z "$change" ]; then
  echo "Cannot find the commit that made the service's transport event-driven" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive "$change^" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DOCRDESK_BUILD_APP=OFF -DOCRDESK_BUILD_TESTS=OFF \
  -DOCRDESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j "$(build_jobs)" --target ocrdesk-service >/dev/null
cmake --build "$build" -j "$(build_jobs)" --target transport_bench >/dev/null
"$build/bench/service/transport_bench" --baseline="$work/build/src/service/ocrdesk-service" "$@"
