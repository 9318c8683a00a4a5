#!/usr/bin/env bash
# Upload benchmark: a 1 GiB upload to the fake storage on loopback with the program's client and
# with `curl -T`, then the cursor track encoder on 225,000 samples. Builds an optimised copy of
# the benchmark targets in build/bench first. Big files live in a temp folder that is removed.
#   bench/upload/run.sh [size in MiB] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target mavu_bench_upload mavu_bench_fake_storage mavu_bench_cursor_encode

command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }
"$build/bench/upload/mavu_bench_upload" --size-mib "${1:-1024}" --runs "${2:-3}"
"$build/bench/upload/mavu_bench_cursor_encode" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
