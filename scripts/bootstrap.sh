#!/usr/bin/env bash
# Installs the Debian packages that building and testing Veltrane needs, and the npm packages of
# the browser tests into build/node-tools (outside git); skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libutf8proc-dev
  libcpp-httplib-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libpng-dev xvfb xauth
  # The Qt backend: Qt widgets, Qt WebEngine and its web channel.
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  # The payment page in a second engine, and glyphs for its Traditional Chinese text.
  chromium fonts-noto-cjk
  clang-format-14 clang-tidy-14
)
# A Node.js that came with its own npm stays; Debian's npm conflicts with such a one.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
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

# puppeteer-core and axe-core at the versions of the lock file; puppeteer-core fetches no browser.
tools=build/node-tools
if ! cmp -s tests/browser/package-lock.json "$tools/package-lock.json" || [ ! -d "$tools/node_modules" ]; then
  echo "bootstrap: installing the browser tests' npm packages into $tools"
  mkdir -p "$tools"
  cp tests/browser/package.json tests/browser/package-lock.json "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
