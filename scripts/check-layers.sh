#!/usr/bin/env bash
# Checks from the includes that every folder of src/ includes only its own floor and those beneath
# it, and that every public header stands on the floor of the code that defines it. Both forms of
# include are read: "floor/X.h" and <veltrane/X.h> alike. Exits non-zero, naming each include that
# climbs, when one does.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors, each with the floors right beneath it; a floor may include those and all beneath
# them. platform stands beside http..journal: they never use it, and it uses none of them.
declare -A beneath=(
  [base]=""
  [platform]="base"
  [http]="base"
  [configuration]="http"
  [gateway]="configuration"
  [journal]="gateway"
  [async]="journal platform"
  [pages]="async"
  [coordinator]="pages"
)

# The floors a file of floor $1 may include, its own among them, each between spaces.
reach_of() {
  local floor
  echo -n " $1 "
  for floor in ${beneath[$1]}; do reach_of "$floor"; done
}
declare -A reach
for floor in "${!beneath[@]}"; do reach[$floor]=$(reach_of "$floor"); done

# The floor of each public header under include/veltrane/.
public_floor() {
  case "$1" in
    console.h | codes.h | Bundle.h | Bytes.h | Money.h | Result.h | Scoped.h | export.h) echo base ;;
    platform/*) echo platform ;;
    http/*) echo http ;;
    MerchantEntry.h | MerchantDictionary.h | ConfigurationKey.h) echo configuration ;;
    Veltrane.h | VeltraneParams.h | VeltraneReturnArgs.h | ClientFactory.h | ProcessResultDelegate.h | Outcome.h | OrderStatus.h) echo gateway ;;
    RecoveredPayment.h) echo journal ;;
    AsyncOperation.h) echo async ;;
    ViewController.h | VeltraneWebViewController.h | Appearance.h) echo pages ;;
    AppCoordinator.h | veltrane.h) echo coordinator ;;
    *) echo unknown ;;
  esac
}

# The floor of an include, given as "quoted path" or "angle path": "veltrane/X" a public header,
# "F/..." the folder F of src/, a quoted file name alone the includer's own folder; an angle include
# of anything else (<curl/curl.h>) is no floor's and is skipped.
floor_of_include() {
  local form=${1%% *} path=${1#* }
  case "$path" in
    veltrane/*) public_floor "${path#veltrane/}" ;;
    */*)
      if [ -n "${beneath[${path%%/*}]+set}" ]; then
        echo "${path%%/*}"
      elif [ "$form" = angle ]; then
        echo outside
      else
        echo unknown
      fi
      ;;
    *) if [ "$form" = angle ]; then echo outside; else echo same; fi ;;
  esac
}

failures=0
check_file() {
  local file=$1 own=$2 included floor
  while IFS= read -r included; do
    floor=$(floor_of_include "$included")
    case "$floor" in
      same | outside) continue ;;
      unknown)
        echo "$file: includes ${included#* }, which stands on no floor (add it to scripts/check-layers.sh)"
        failures=$((failures + 1))
        ;;
      *)
        if [[ ${reach[$own]} != *" $floor "* ]]; then
          echo "$file: on floor $own, includes ${included#* } of floor $floor, which is not beneath it"
          failures=$((failures + 1))
        fi
        ;;
    esac
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/quoted \1/p' \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/angle \1/p' "$file")
}

while IFS= read -r file; do
  relative=${file#src/}
  folder=${relative%%/*}
  if [ "$folder" = "$relative" ]; then
    echo "$file: loose at the root of src/; put it on its floor"
    failures=$((failures + 1))
    continue
  fi
  if [ -z "${beneath[$folder]+set}" ]; then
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
echo "check-layers: every include stays on its floor or beneath it"
