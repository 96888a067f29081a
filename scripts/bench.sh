#!/usr/bin/env bash
# The figures of docs/benchmarks.md: the goals as side-by-side ratios (veltrane-pairs), then the
# single figures with Google Benchmark. Default preset (RelWithDebInfo). Arguments go to
# veltrane-pairs (e.g. --rounds 31, --only load). Prints the load average at the start and at the
# end; a run of every group (no --only) writes its table of goals into docs/benchmarks.md and draws
# its ratios into docs/benchmarks/ (one PNG a group).
# VELTRANE_BENCH_CORES (a taskset list, e.g. 12-14) pins every benchmark to those cores, on a machine
# whose other cores are busy; the build is not pinned.
# scripts/bench.sh --soak [MINUTES] runs the journal's soak alone instead (default 15 minutes): a
# line a minute, and a non-zero exit when the last recovery leaves an entry.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--soak" ]; then
  scripts/bootstrap.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target veltrane-journal-soak
  echo "# load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
  pin=()
  if [ -n "${VELTRANE_BENCH_CORES:-}" ]; then pin=(taskset -c "$VELTRANE_BENCH_CORES"); fi
  "${pin[@]}" build/default/bench/veltrane-journal-soak --minutes "${2:-15}"
  echo "# load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
loadAverage() { cut -d' ' -f1-3 /proc/loadavg; }
pin=()
cores="all $(nproc --all)"
if [ -n "${VELTRANE_BENCH_CORES:-}" ]; then
  pin=(taskset -c "$VELTRANE_BENCH_CORES")
  cores="$("${pin[@]}" nproc) pinned ($VELTRANE_BENCH_CORES of $(nproc --all))"
fi
started="$(date -u '+%Y-%m-%d %H:%M UTC')"
startLoad="$(loadAverage)"
echo "# load average at the start: $startLoad; cores: $cores"
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target veltrane-pairs veltrane-bench veltrane-sandbox-bench veltrane-page-bench
pairs="$(mktemp)"
trap 'rm -f "$pairs" "$pairs.table" "$pairs.page" "$pairs.pagebench"' EXIT
"${pin[@]}" build/default/bench/veltrane-pairs "$@" | tee "$pairs"
# The payment page's show in real engines: a display of its own.
page="$pairs.pagebench"
case " $* " in *" --only"*) : >"$page" ;; *) "${pin[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" build/default/bench/veltrane-page-bench | tee "$page" ;; esac
"${pin[@]}" build/default/bench/veltrane-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
"${pin[@]}" build/default/bench/veltrane-sandbox-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
endLoad="$(loadAverage)"
echo "# load average at the end: $endLoad"

case " $* " in *" --only"*) exit 0 ;; esac
# The table goes between the page's two markers, in place of the last run's.
{
  echo "Run of $started on $cores cores, load average $startLoad at the start of scripts/bench.sh and $endLoad at its end:"
  echo
  grep '^|' "$pairs"
  grep '^| page' "$page"
} >"$pairs.table"
scripts/bench-plot.sh "$pairs.table" docs/benchmarks "run of $started, $cores cores, load average ${startLoad%% *} to ${endLoad%% *}"
awk -v table="$pairs.table" '
  /^<!-- goals: begin/ { print; print ""; while ((getline line < table) > 0) print line; print ""; skip = 1; next }
  /^<!-- goals: end/ { skip = 0 }
  !skip { print }
' docs/benchmarks.md >"$pairs.page"
mv "$pairs.page" docs/benchmarks.md
echo "# docs/benchmarks.md: table of goals written"
