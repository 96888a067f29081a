#!/usr/bin/env bash
# Instructions of one plain-http query, counted with callgrind on the Google Benchmark runs of
# bench/QueryBench.cpp (default preset): the best bare client's POST, the SDK's transport alone, and
# a query on a fresh client with the parts of its own work that the bare client does not do (the
# parts overlap where one prints a line). The counts are per query, the first calls (handles and
# configuration made) spread over them, so a little high. Needs valgrind. VELTRANE_BENCH_CORES pins
# the runs as scripts/bench.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "query-instructions: valgrind is not installed" >&2; exit 1; }
cmake --preset default >/dev/null
cmake --build --preset default --target veltrane-bench >/dev/null
pin=()
if [ -n "${VELTRANE_BENCH_CORES:-}" ]; then pin=(taskset -c "$VELTRANE_BENCH_CORES"); fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# count BENCHMARK FUNCTION: callgrind's profile of FUNCTION's calls in that benchmark.
count() {
  "${pin[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$2" \
    build/default/bench/veltrane-bench --benchmark_filter="^$1\$|^$1/" --benchmark_min_time=0.05 \
    >/dev/null 2>&1
  callgrind_annotate --tree=caller --inclusive=yes "$work/out" 2>/dev/null >"$work/tree"
}
# calls FUNCTION: how often FUNCTION was called (from its callers' lines).
calls() {
  awk -v f="$1" 'index($0, "*  ") && index($0, f) { print n; exit }
    /^ *[0-9,]+ .*< / { if (match($0, /\([0-9]+x\)/)) n += substr($0, RSTART + 1, RLENGTH - 3); next }
    { n = 0 }' "$work/tree"
}
# inclusive FUNCTION: FUNCTION's instructions, callees included (the largest of its entries: callgrind
# splits a function by the source files its inlined code comes from).
inclusive() {
  awk -v f="$1" 'index($0, "*  ") && index($0, f) { v = $1; gsub(",", "", v); if (v + 0 > m) m = v + 0 }
    END { print m + 0 }' "$work/tree"
}
# perCall DIVISOR FUNCTION...: the FUNCTIONs' instructions over DIVISOR calls, in thousands.
perCall() {
  local divisor="$1" total=0
  shift
  for f in "$@"; do total=$((total + $(inclusive "$f"))); done
  awk -v t="$total" -v d="$divisor" 'BEGIN { printf "%.1fk", t / (d > 0 ? d : 1) / 1000 }'
}

count BM_BareCurlPost 'veltrane::bench::BareClient::post(*'
echo "best bare client's POST          $(perCall "$(calls BareClient::post\()" BareClient::post\()"
count BM_TransportPost 'veltrane::http::CurlTransport::post(*'
echo "SDK's transport alone            $(perCall "$(calls CurlTransport::post\()" CurlTransport::post\()"
count BM_QueryWithConfigurationLoad 'veltrane::bench::QueryTarget::queryWithFreshClient() const'
queries="$(calls 'QueryTarget::queryWithFreshClient() const')"
sv='std::basic_string_view<char, std::char_traits<char> >'
echo "query on a fresh client          $(perCall "$queries" 'QueryTarget::queryWithFreshClient() const')"
echo "  its exchange (the transport)   $(perCall "$queries" 'CurlTransport::post(')"
echo "  the fresh client               $(perCall "$queries" 'veltrane::Veltrane::Veltrane()')"
echo "  the message built and signed   $(perCall "$queries" 'Veltrane::OrganizeTrxData')"
echo "  the reply read, its line too   $(perCall "$queries" 'veltrane::internal::readReply(')"
echo "  the masked lines (all three)   $(perCall "$queries" 'console::printMasked(')"
echo "  the other console lines        $(perCall "$queries" "console::print($sv)" "console::print($sv, $sv)")"
