#!/usr/bin/env bash
# Every test: the default build (warnings as errors) with unit, integration, e2e (under Xvfb) and
# install tests; the same tests under AddressSanitizer and UndefinedBehaviorSanitizer; the unit and
# integration tests under ThreadSanitizer; then each libFuzzer target (clang, ASan+UBSan) for a
# bounded time; formatting and clang-tidy after the ci build. Each preset is configured and built once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

run_preset() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  # e2e tests need a display; xvfb-run gives them one when there is none.
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset "$1"
}

run_preset ci
# Formatting and clang-tidy over the ci build's compile commands, warnings as errors.
scripts/lint.sh
run_preset asan
run_preset tsan

cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh build/fuzz
