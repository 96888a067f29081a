#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (cmake --preset fuzz && cmake --build --preset fuzz)
# for a bounded time each, two at a time, starting from its corpus in fuzz/corpus. New inputs go to
# a scratch directory, never into the repository; an input that crashes a target is kept in
# BUILD_DIR/fuzz-artifacts and fails the run.
#
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build/fuzz)
# FUZZ_SECONDS: seconds per target (default 60); FUZZ_JOBS: targets at a time (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

targets=()
for program in "$build"/fuzz/veltrane_fuzz_*; do
  [ -x "$program" ] && targets+=("${program##*/veltrane_fuzz_}")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (build the fuzz preset first)" >&2
  exit 1
fi

# One target: its log and exit status stay in the scratch directory.
run_target() {
  local name=$1 status=0
  mkdir -p "$scratch/$name"
  "$build/fuzz/veltrane_fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$scratch/$name" "fuzz/corpus/$name" >"$scratch/$name.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}
export -f run_target
export build seconds scratch artifacts

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'

passed=0
failed=0
for name in "${targets[@]}"; do
  log="$scratch/$name.log"
  if [ "$(cat "$scratch/$name.status" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
    echo "fuzz: $name held for ${seconds} s: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs"
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED; the input is kept in $artifacts. Its log, without the input's bytes:"
    # libFuzzer prints a small crashing input in full, and it may hold test card data.
    grep -v -E '^(0x[0-9a-fA-F]|Base64:)|\\x[0-9a-fA-F]{2}' "$log" | tail -n 60 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
