#!/usr/bin/env bash
# The main job: build Veltrane and check a sample merchant configuration with veltrane-conf.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default
out=build/default/ToolKitConf.json
build/default/tools/conf/veltrane-conf encrypt examples/merchants.sample.json "$out"
