#!/usr/bin/env bash
# Installs the Debian packages that building and testing Veltrane needs, and the npm packages of
# the browser tests into build/node-tools (outside git); skips what is there. With --demo, only what
# building the SDK and running the demo need: no test, lint or browser tools, no npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
demo_only=false
if [ "${1:-}" = "--demo" ]; then demo_only=true; fi

packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libutf8proc-dev libxml2-dev
  # The recovery journal's database.
  libsqlite3-dev
  libcpp-httplib-dev libcli11-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  # The Qt backend: Qt widgets, Qt WebEngine and its web channel.
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  # Glyphs for the payment page's Traditional Chinese text.
  fonts-noto-cjk
)
if ! $demo_only; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
    # The benchmarks' fastest bare configuration load.
    libsimdjson-dev
    clang libclang-rt-14-dev
    # The payment page in a second engine.
    chromium
    clang-format-14 clang-tidy-14
    # The ABI check, and the Debian packages with their check.
    abigail-tools dpkg-dev lintian
    # scripts/bench.sh draws its ratios.
    gnuplot-nox
    # scripts/query-instructions.sh counts a query's instructions.
    valgrind
  )
  # A Node.js that came with its own npm stays; Debian's npm conflicts with such a one.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "bootstrap: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if $demo_only; then exit 0; fi

# puppeteer-core and axe-core at the versions of the lock file; puppeteer-core fetches no browser.
tools=build/node-tools
if ! cmp -s tests/browser/package-lock.json "$tools/package-lock.json" || [ ! -d "$tools/node_modules" ]; then
  echo "bootstrap: installing the browser tests' npm packages into $tools"
  mkdir -p "$tools"
  cp tests/browser/package.json tests/browser/package-lock.json "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
