#!/usr/bin/env bash
# Upload benchmark: files of 1 MiB, 64 MiB and 1 GiB to the fake storage on loopback with the
# program's client and with `curl -T`, each as a process of its own, turn about; then the cursor
# track encoder on 225,000 samples. Builds the benchmark preset first. Big files live in a temp
# folder that is removed.
#   bench/upload/run.sh [sizes in MiB, comma-separated] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"

(cd "$root" && cmake --preset bench >/dev/null)
cmake --build "$build" --target mavu_bench_upload mavu_bench_put mavu_bench_fake_storage \
    mavu_bench_cursor_encode

command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }
"$build/bench/upload/mavu_bench_upload" --sizes-mib "${1:-1,64,1024}" --runs "${2:-5}"
"$build/bench/upload/mavu_bench_cursor_encode" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
