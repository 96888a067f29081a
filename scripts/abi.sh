#!/usr/bin/env bash
# The shipped libraries' ABI against the baseline in abi/, one description per SONAME.
#
#   scripts/abi.sh [--baseline DIR] [BUILD_DIR]   check (the test command runs this on build/ci)
#   scripts/abi.sh --update [--force] [BUILD_DIR] write the baseline of the libraries as built
#
# The check fails when a name that a library's objects define in a public namespace (not internal,
# not anonymous) is not exported, i.e. its declaration lacks VELTRANE_EXPORT; when the installed
# sandbox library calls a name of the SDK that libveltrane does not export; when a library's SONAME
# has no baseline; and on any ABI change other than an addition (a removed or changed function or
# variable, a changed type). --update refuses an incompatible change under the same SONAME: raise
# VELTRANE_SOVERSION (CMakeLists.txt) with it, or give --force while nothing released links the
# SONAME yet.
set -euo pipefail
cd "$(dirname "$0")/.."

update=false force=false baseline=abi build=build/ci
while [[ $# -gt 0 ]]; do
  case "$1" in
    --update) update=true ;;
    --force) force=true ;;
    --baseline) baseline="$2"; shift ;;
    -*) echo "abi.sh: unknown option $1" >&2; exit 2 ;;
    *) build="$1" ;;
  esac
  shift
done

# library (in the build tree), static copy of the same objects
libraries=(
  "src/libveltrane.so src/libveltrane_internal.a"
  "src/platform/gtk/libveltrane_gtk.so src/platform/gtk/libveltrane_gtk_internal.a"
  "src/platform/qt/libveltrane_qt.so src/platform/qt/libveltrane_qt_internal.a"
)
abidw_options=(--no-show-locs --no-corpus-path --no-comp-dir-path --type-id-style hash)
status=0
checked=0

# Names the objects define in a public namespace (not internal, not anonymous) that the library does
# not export.
unexported() {
  local library="$1" archive="$2"
  comm -23 \
    <(nm -C --defined-only "$archive" 2>/dev/null | awk '$2 ~ /^[TDBR]$/' | cut -d' ' -f3- |
        grep -E '^veltrane::' | grep -vE '^veltrane::internal::|anonymous namespace' | sort -u) \
    <(nm -DC --defined-only "$library" | cut -d' ' -f3- | sort -u)
}

# abidiff's verdict on going from `old` (a description) to `new` (a library): "same", "added"
# (additions only) or "incompatible", with the report on stdout for the last.
compare() {
  local old="$1" new="$2" rc=0 report
  report=$(abidiff "$old" "$new" 2>&1) || rc=$?
  if (( rc & 3 )); then
    printf '%s\nerror\n' "$report"
  elif (( rc == 0 )); then
    echo "same"
  elif (( rc & 8 )); then
    printf '%s\nincompatible\n' "$report"
  else
    # A change: compatible only when nothing but added functions and variables remains of it.
    rc=0
    abidiff --no-added-syms "$old" "$new" >/dev/null 2>&1 || rc=$?
    if (( rc == 0 )); then
      echo "added"
    else
      printf '%s\nincompatible\n' "$report"
    fi
  fi
}

for entry in "${libraries[@]}"; do
  read -r library archive <<<"$entry"
  library="$build/$library" archive="$build/$archive"
  [[ -f "$library" ]] || continue
  checked=$((checked + 1))
  soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
  name=${soname%%.so*}
  description="$baseline/$soname.abi"

  if [[ -f "$archive" ]]; then
    missing=$(unexported "$library" "$archive")
    if [[ -n "$missing" ]]; then
      echo "$soname: defined in a public namespace but not exported (VELTRANE_EXPORT missing on its declaration):"
      echo "$missing" | sed 's/^/  /'
      status=1
    fi
  else
    echo "$soname: no $archive to check the exported names against" >&2
    status=1
  fi

  if $update; then
    if [[ -f "$description" ]] && ! $force; then
      report=$(compare "$description" "$library")
      verdict=$(tail -n 1 <<<"$report")
      if [[ "$verdict" != same && "$verdict" != added ]]; then
        sed '$d' <<<"$report"
        echo "$soname: an incompatible change under the same SONAME; raise VELTRANE_SOVERSION, or give --force while nothing released links $soname"
        status=1
        continue
      fi
    fi
    mkdir -p "$baseline"
    rm -f "$baseline/$name".so.*.abi
    abidw "${abidw_options[@]}" "$library" --out-file "$description"
    echo "$soname: wrote $description"
    continue
  fi

  if [[ ! -f "$description" ]]; then
    echo "$soname: no ABI baseline $description. A SONAME moves with its baseline: scripts/abi.sh --update"
    status=1
    continue
  fi
  report=$(compare "$description" "$library")
  verdict=$(tail -n 1 <<<"$report")
  case "$verdict" in
    same) echo "$soname: the ABI of $description" ;;
    added) echo "$soname: the ABI of $description, with additions" ;;
    *)
      sed '$d' <<<"$report"
      echo "$soname: the ABI changed incompatibly from $description: raise VELTRANE_SOVERSION and run scripts/abi.sh --update, or keep the ABI"
      status=1
      ;;
  esac
done

# The installed sandbox library links libveltrane: every name of the SDK it calls must be exported.
sandbox=("$build/tools/sandbox/libveltrane_sandbox.a" "$build/src/libveltrane_conf_codec.a")
if [[ -f "$build/src/libveltrane.so" && -f "${sandbox[0]}" && -f "${sandbox[1]}" ]]; then
  unreached=$(comm -23 \
    <(nm -C --undefined-only "${sandbox[@]}" 2>/dev/null | awk '$1 == "U"' | cut -c 20- | grep -E '^veltrane::' | sort -u) \
    <(sort -u <(nm -C --defined-only "${sandbox[@]}" 2>/dev/null | awk 'NF >= 3' | cut -d' ' -f3-) \
        <(nm -DC --defined-only "$build/src/libveltrane.so" | cut -d' ' -f3-)))
  if [[ -n "$unreached" ]]; then
    echo "the installed sandbox library calls what libveltrane does not export (VELTRANE_EXPORT missing on its declaration):"
    echo "$unreached" | sed 's/^/  /'
    status=1
  fi
fi

if (( checked == 0 )); then
  echo "abi.sh: no shipped library in $build (build it first)" >&2
  exit 1
fi
exit $status
