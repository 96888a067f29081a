#!/usr/bin/env bash
# The main job: a merchant's app taking card payments through the SDK's coordinator (the hosted
# payment page in a real web engine, then the direct operations) against an in-process sandbox
# gateway. With a display, a person types the card; without one, a virtual display is started and
# the demo plays the customer by script (--auto). Options go to veltrane-demo (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --demo
# The tests are not built here: their packages belong to scripts/test.sh.
cmake --preset default -DVELTRANE_BUILD_TESTS=OFF >/dev/null
# With everything `cmake --install build/default` installs, so that an install works after this.
cmake --build --preset default --target veltrane-demo veltrane-package
demo=build/default/examples/demo/veltrane-demo
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display; starting a virtual one (Xvfb) and playing the customer by script"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$demo" --auto "$@"
fi
exec "$demo" "$@"
