#!/usr/bin/env bash
# Builds the service just before and just after its transport became event-driven (the commit that
# made it so and its parent) in a temporary folder, then runs transport_bench against both in one
# run. Usage: bench/service/transport_bench.sh [BUILD_DIR] [benchmark options...]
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
# Both sides of the change are built from history, so that the pictures' decoding and the engines,
# which have changed since, are the same on both and the transport is what differs.
build_service() { # COMMIT DIR
  mkdir -p "$work/$2"
  git archive "$1" | tar -x -C "$work/$2"
  cmake -S "$work/$2" -B "$work/$2/build" -G Ninja -DOCRDESK_BUILD_APP=OFF -DOCRDESK_BUILD_TESTS=OFF \
    -DOCRDESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/$2/build" -j "$(build_jobs)" --target ocrdesk-service >/dev/null
}
build_service "$change^" old
build_service "$change" new
cmake --build "$build" -j "$(build_jobs)" --target transport_bench >/dev/null
"$build/bench/service/transport_bench" --baseline="$work/old/build/src/service/ocrdesk-service" \
  --candidate="$work/new/build/src/service/ocrdesk-service" "$@"
