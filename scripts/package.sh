#!/usr/bin/env bash
# The SDK's Debian packages from a build that is there (default build/ci; configured with any
# preset): scripts/package.sh [BUILD_DIR]. Builds only what the packages hold and is not built yet,
# then CPack packs each install component into BUILD_DIR/packages/*.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
if [[ ! -f "$build/CPackConfig.cmake" ]]; then
  echo "package.sh: $build is not a configured build (cmake --preset ci)" >&2
  exit 1
fi
cmake --build "$build" --target veltrane-package
rm -rf "$build/packages"
(cd "$build" && cpack --config CPackConfig.cmake -G DEB)
ls "$build"/packages/*.deb
