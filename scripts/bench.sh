#!/usr/bin/env bash
# The figures of docs/benchmarks.md: the goals as side-by-side ratios (veltrane-pairs), then the
# single figures with Google Benchmark. Default preset (RelWithDebInfo). Arguments go to
# veltrane-pairs (e.g. --rounds 31, --only load).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target veltrane-pairs veltrane-bench veltrane-sandbox-bench
build/default/bench/veltrane-pairs "$@"
build/default/bench/veltrane-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
build/default/bench/veltrane-sandbox-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
