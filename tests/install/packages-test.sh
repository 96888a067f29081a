#!/usr/bin/env bash
# The Debian packages of this build, as a merchant's machine gets them: made (scripts/package.sh,
# from the build that is there), checked (lintian without errors, what each package holds),
# installed with apt, used by the guide's consumers built against /usr with CMake and pkg-config,
# then purged, leaving nothing of them behind. Needs root; skipped (77) without it, and on a machine
# where one of the packages is already installed, which it leaves as it is.
# Usage: packages-test.sh SOURCE_DIR BUILD_DIR WORK_DIR WITH_GTK WITH_QT
set -euo pipefail
source_dir="$1" build="$2" work="$3" with_gtk="$4" with_qt="$5"

packages=(libveltrane0 libveltrane-dev veltrane-tools veltrane-sandbox)
if [[ "$with_gtk" == ON ]]; then packages+=(libveltrane-gtk0 libveltrane-gtk-dev); fi
if [[ "$with_qt" == ON ]]; then packages+=(libveltrane-qt0 libveltrane-qt-dev); fi

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the packages needs root"
  exit 77
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "skipped: $package is installed on this machine, and this test does not touch it"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work"
apt_options=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)

# Whatever happens, the machine is left with none of the packages and none of their files.
purge() {
  local present=()
  for package in "${packages[@]}"; do
    if dpkg-query -W "$package" >/dev/null 2>&1; then present+=("$package"); fi
  done
  if ((${#present[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" "${present[@]}" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; return 1; }
  fi
}
trap purge EXIT

"$source_dir/scripts/package.sh" "$build" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$build"/packages/"${package}"_*.deb 2>/dev/null) || { echo "no package $package was made"; exit 1; }
  debs+=("$deb")
done

# lintian: no errors (its warnings are explained in the README).
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; echo "lintian found errors"; exit 1; }
grep -E '^[EW]: ' "$work/lintian.log" || true

# holds PACKAGE PATH yes|no: whether the package's file list has the path (usr/... without ./).
holds() {
  local listed=no
  if dpkg-deb --contents "$build/packages/$1"_*.deb | awk '{ print $6 }' | sed 's|^\./||; s|/$||' |
    grep -qxE "$2"; then listed=yes; fi
  if [[ "$listed" != "$3" ]]; then
    echo "$1 should $([[ $3 == yes ]] || echo 'not ')hold $2"
    exit 1
  fi
}
holds libveltrane0 'usr/lib/.*libveltrane\.so\.0' yes
holds libveltrane0 'usr/share/veltrane/demo\.html' yes
holds libveltrane0 'usr/share/doc/libveltrane0/copyright' yes
holds libveltrane0 'usr/share/doc/libveltrane0/changelog\.Debian\.gz' yes
holds libveltrane0 'usr/include/.*|usr/lib/.*libveltrane\.so|usr/bin/.*' no
holds libveltrane-dev 'usr/include/veltrane/Veltrane\.h' yes
holds libveltrane-dev 'usr/lib/.*libveltrane\.so' yes
holds libveltrane-dev 'usr/lib/.*cmake/Veltrane/VeltraneConfig\.cmake' yes
holds libveltrane-dev 'usr/lib/.*pkgconfig/veltrane\.pc' yes
holds libveltrane-dev 'usr/lib/.*\.so\.[0-9.]+|usr/include/veltrane/platform/(gtk|qt)\.h|usr/include/veltrane/sandbox/.*' no
holds veltrane-tools 'usr/bin/veltrane-conf' yes
holds veltrane-sandbox 'usr/bin/veltrane-sandbox' yes
holds veltrane-sandbox 'usr/include/veltrane/sandbox/Sandbox\.h' yes
for backend in gtk qt; do
  if [[ " ${packages[*]} " == *" libveltrane-$backend-dev "* ]]; then
    holds "libveltrane-${backend}0" "usr/lib/.*libveltrane_$backend\.so\.0" yes
    holds "libveltrane-${backend}0" 'usr/include/.*' no
    holds "libveltrane-$backend-dev" "usr/include/veltrane/platform/$backend\.h" yes
    holds "libveltrane-$backend-dev" "usr/lib/.*pkgconfig/veltrane-$backend\.pc" yes
  fi
done
# Every file of every package, to be gone after the purge.
for deb in "${debs[@]}"; do
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|'
done >"$work/files.txt"

DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
for package in "${packages[@]}"; do
  installed "$package" || { echo "$package is not installed after apt-get install"; exit 1; }
done

run() { "$@" >"$work/run.log" 2>&1 || { echo "failed: $*"; cat "$work/run.log"; exit 1; }; }
run veltrane-conf --version
# The guide's consumers with CMake against /usr: no prefix path, nothing of the build tree.
run cmake -S "$source_dir/tests/install/consumer" -B "$work/build" -G Ninja -DWITH_GTK="$with_gtk" -DWITH_QT="$with_qt"
run cmake --build "$work/build"
run "$work/build/consumer"
run "$work/build/sandbox-consumer"
run "$(cat "$work/build/sandbox-command.txt")" --version
if [[ "$with_gtk" == ON ]]; then run "$work/build/gtk-consumer"; fi
if [[ "$with_qt" == ON ]]; then run "$work/build/qt-consumer"; fi
# And with pkg-config's flags alone.
read -ra flags <<<"$(pkg-config --cflags --libs veltrane)"
run c++ -std=c++20 "$source_dir/tests/install/consumer/main.cpp" -o "$work/pkg-config-consumer" "${flags[@]}"
run "$work/pkg-config-consumer"
if [[ "$with_gtk" == ON ]]; then
  read -ra flags <<<"$(pkg-config --cflags --libs veltrane-gtk)"
  run c++ -std=c++20 "$source_dir/tests/install/consumer/gtk_main.cpp" -o "$work/pkg-config-gtk-consumer" "${flags[@]}"
  run "$work/pkg-config-gtk-consumer"
fi

trap - EXIT
purge
for package in "${packages[@]}"; do
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    echo "$package is still known to dpkg after the purge"
    exit 1
  fi
done
left=$(while read -r file; do
  if [[ -e "$file" || -L "$file" ]]; then echo "$file"; fi
done <"$work/files.txt")
if [[ -n "$left" ]]; then
  echo "left after the purge:"
  echo "$left"
  exit 1
fi
for directory in /usr/include/veltrane /usr/share/veltrane /usr/lib/cmake/Veltrane; do
  if [[ -e "$directory" ]]; then
    echo "left after the purge: $directory"
    exit 1
  fi
done
echo "made, checked, installed, used and purged: ${packages[*]}"
