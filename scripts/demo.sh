#!/usr/bin/env bash
# The main job: a merchant's app taking card payments through the SDK's coordinator (the hosted
# payment page in a real web engine, then the direct operations) against an in-process sandbox
# gateway. With a display, a person types the card; without one, a virtual display is started and
# the demo plays the customer by script (--auto). Options go to veltrane-demo (--help lists them),
# --toolkit qt among them: the same payments in a Qt window with Qt WebEngine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --demo
# The tests are not built here: their packages belong to scripts/test.sh.
cmake --preset default -DVELTRANE_BUILD_TESTS=OFF >/dev/null
# With everything `cmake --install build/default` installs, so that an install works after this.
cmake --build --preset default --target veltrane-demo veltrane-package
demo=build/default/examples/demo/veltrane-demo
# Qt WebEngine's renderer runs as root only without its sandbox.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display; starting a virtual one (Xvfb) and playing the customer by script"
  # Xvfb has no GPU: Qt WebEngine draws in software there.
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}" QT_QUICK_BACKEND=software
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$demo" --auto "$@"
fi
exec "$demo" "$@"
