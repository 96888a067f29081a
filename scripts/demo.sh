#!/usr/bin/env bash
# The main job: card payments through the SDK against an in-process sandbox gateway, end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
# With everything `cmake --install build/default` installs, so that an install works after this.
cmake --build --preset default --target veltrane-demo veltrane-package
build/default/examples/demo/veltrane-demo "$@"
