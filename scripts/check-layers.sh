#!/usr/bin/env bash
# Checks from the includes that every folder of src/ includes only its own floor and those below
# it, and that every public header stands on the floor of the code that defines it. Exits non-zero,
# naming each include that climbs, when one does.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors, bottom to top.
floors=(base platform http configuration gateway journal async pages coordinator)

# The floor of each public header under include/veltrane/.
public_floor() {
  case "$1" in
    console.h | codes.h | Bundle.h | Bytes.h) echo base ;;
    platform/*) echo platform ;;
    http/*) echo http ;;
    MerchantEntry.h | MerchantDictionary.h | ConfigurationKey.h) echo configuration ;;
    Veltrane.h | VeltraneParams.h | VeltraneReturnArgs.h | ClientFactory.h | ProcessResultDelegate.h | Money.h | Outcome.h) echo gateway ;;
    RecoveredPayment.h) echo journal ;;
    AsyncOperation.h) echo async ;;
    ViewController.h | VeltraneWebViewController.h) echo pages ;;
    AppCoordinator.h) echo coordinator ;;
    Scoped.h) echo base ;;
    *) echo unknown ;;
  esac
}

rank() {
  local i
  for i in "${!floors[@]}"; do
    if [ "${floors[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

# The floor of an included path: "veltrane/X" a public header, "F/..." the folder F of src/.
floor_of_include() {
  case "$1" in
    veltrane/*) public_floor "${1#veltrane/}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo same ;;
  esac
}

failures=0
check_file() {
  local file=$1 own=$2 own_rank included floor
  own_rank=$(rank "$own")
  while IFS= read -r included; do
    floor=$(floor_of_include "$included")
    [ "$floor" = same ] && continue
    if [ "$floor" = unknown ] || [ "$(rank "$floor")" -lt 0 ]; then
      echo "$file: includes \"$included\", which stands on no floor (add it to scripts/check-layers.sh)"
      failures=$((failures + 1))
    elif [ "$(rank "$floor")" -gt "$own_rank" ]; then
      echo "$file: on floor $own, includes \"$included\" of floor $floor above it"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r file; do
  relative=${file#src/}
  folder=${relative%%/*}
  if [ "$folder" = "$relative" ]; then
    echo "$file: loose at the root of src/; put it on its floor"
    failures=$((failures + 1))
    continue
  fi
  if [ "$(rank "$folder")" -lt 0 ]; then
    echo "$file: src/$folder is no floor (add it to scripts/check-layers.sh)"
    failures=$((failures + 1))
    continue
  fi
  check_file "$file" "$folder"
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.cpp.in' \) | sort)

while IFS= read -r file; do
  floor=$(public_floor "${file#include/veltrane/}")
  if [ "$floor" = unknown ]; then
    echo "$file: a public header on no floor (add it to scripts/check-layers.sh)"
    failures=$((failures + 1))
    continue
  fi
  check_file "$file" "$floor"
done < <(find include/veltrane -type f -name '*.h' | sort)

if [ "$failures" -ne 0 ]; then
  echo "check-layers: $failures include(s) out of place"
  exit 1
fi
echo "check-layers: every include stays on its floor or below"
