#!/usr/bin/env bash
# Runs scripts/check-layers.sh over scratch trees of one file each, and fails unless it refuses
# exactly the includes that climb or cross to a floor beside.
set -uo pipefail
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# file | include line | expected: pass or fail
cases=(
  'src/base/Slot.h|#include <veltrane/AppCoordinator.h>|fail'
  'src/base/Slot.h|#include "veltrane/AppCoordinator.h"|fail'
  'src/base/Slot.h|#  include "gateway/Money.h"|fail'
  'src/http/Transport.cpp|#include "platform/ui.h"|fail'
  'src/gateway/Exchange.cpp|#include <veltrane/platform/web.h>|fail'
  'src/platform/web.cpp|#include <veltrane/http/Transport.h>|fail'
  'include/veltrane/Bytes.h|#include <veltrane/Veltrane.h>|fail'
  'src/base/Slot.h|#include "nowhere/Thing.h"|fail'
  'src/async/Runner.cpp|#include "platform/ui.h"|pass'
  'src/coordinator/App.cpp|#include <veltrane/Money.h>|pass'
  'src/pages/Flow.cpp|#include "journal/Journal.h"|pass'
  'src/base/Slot.h|#include <curl/curl.h>|pass'
  'src/base/Slot.h|#include "Text.h"|pass'
)

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$row"
  tree="$scratch/tree"
  rm -rf "$tree"
  mkdir -p "$tree/scripts" "$tree/src" "$tree/include/veltrane" "$(dirname "$tree/$file")"
  cp "$check" "$tree/scripts/check-layers.sh"
  printf '#pragma once\n%s\n' "$line" >"$tree/$file"
  if "$tree/scripts/check-layers.sh" >"$scratch/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "FAILED: $file with '$line': expected $expected, got $got:"
    cat "$scratch/out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "layer check: all ${#cases[@]} cases as expected"
exit "$failures"
