#!/usr/bin/env bash
# Every test: the default build (warnings as errors) with unit, integration, e2e (under Xvfb) and
# install tests, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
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
run_preset asan
