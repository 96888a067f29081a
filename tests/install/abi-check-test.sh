#!/usr/bin/env bash
# scripts/abi.sh against altered copies of a baseline of the libraries as built (not abi/'s, which
# may trail the sources until it is written again), so that its verdicts are shown to hold: a
# removed function and a changed type fail with abidiff's report, an added function passes, a
# SONAME without a baseline fails; and against a small library whose object defines a public
# function without the export mark, beside a sandbox library that calls a hidden one.
# Usage: abi-check-test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source_dir="$1" build="$2" work="$3"
abi="$source_dir/scripts/abi.sh"
rm -rf "$work"
mkdir -p "$work"

failures=0
# expect NAME pass|fail TEXT BASELINE [BUILD]: abi.sh's exit and a text of its output.
expect() {
  local name="$1" outcome="$2" text="$3" baseline="$4" tree="${5:-$build}" rc=0 output
  output=$("$abi" --baseline "$baseline" "$tree" 2>&1) || rc=$?
  if [[ "$outcome" == pass && $rc -ne 0 ]] || [[ "$outcome" == fail && $rc -eq 0 ]]; then
    echo "FAIL $name: expected to $outcome, exit $rc"
    echo "$output"
    failures=$((failures + 1))
  elif ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: '$text' is not in:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

current="$work/current"
"$abi" --update --force --baseline "$current" "$build" >"$work/update.log" 2>&1 || { cat "$work/update.log"; exit 1; }

# altered NAME PERL-PROGRAM: a copy of the baseline whose core description the program rewrote.
altered() {
  local copy="$work/$1"
  cp -r "$current" "$copy"
  perl -0pi -e "$2" "$copy/libveltrane.so.0.abi"
  echo "$copy"
}

symbol='_ZN8veltrane19setConfigurationKeyESt17basic_string_viewIcSt11char_traitsIcEE'
grep -qF "$symbol" "$current/libveltrane.so.0.abi" || {
  echo "the baseline has no $symbol to alter"
  exit 1
}

# The baseline had a function the library no longer has: abidiff's report names it.
expect removed-function fail "veltrane::setConfigurationKez(std::string_view)" \
  "$(altered removed 's/19setConfigurationKeyE/19setConfigurationKezE/g; s/'"'"'setConfigurationKey'"'"'/'"'"'setConfigurationKez'"'"'/g')"

# A type of the baseline had another size: a member was added or removed.
expect changed-type fail "the ABI changed incompatibly" \
  "$(altered resized 's/(<class-decl name='"'"'VeltraneParams'"'"' size-in-bits=)'"'"'\d+'"'"'/$1'"'"'64'"'"'/g')"

# The library has a function that the baseline did not: an addition passes.
expect added-function pass "with additions" \
  "$(altered added 's/\s*<elf-symbol name='"'"$symbol"'"'[^>]*>//; s/\s*<function-decl name='"'"'setConfigurationKey'"'"'.*?<\/function-decl>//s')"

# A SONAME without its baseline.
mkdir -p "$work/empty"
expect no-baseline fail "no ABI baseline" "$work/empty"

# A public function defined without the mark is not exported, and the check names it; so is an
# internal one that the sandbox library calls.
fake="$work/fake"
mkdir -p "$fake/src" "$fake/tools/sandbox"
cat >"$fake/api.cpp" <<'EOF'
namespace veltrane {
void forgotten() {}
__attribute__((visibility("default"))) void marked() {}
namespace internal {
void helper() {}
}
}  // namespace veltrane
EOF
cat >"$fake/sandbox.cpp" <<'EOF'
namespace veltrane {
void marked();
namespace internal {
void helper();
}
void sandboxCalls() {
    marked();
    internal::helper();
}
}  // namespace veltrane
EOF
c++ -fPIC -fvisibility=hidden -c "$fake/api.cpp" -o "$fake/api.o"
c++ -fPIC -c "$fake/sandbox.cpp" -o "$fake/sandbox.o"
ar rcs "$fake/src/libveltrane_internal.a" "$fake/api.o"
ar rcs "$fake/tools/sandbox/libveltrane_sandbox.a" "$fake/sandbox.o"
ar rcs "$fake/src/libveltrane_conf_codec.a"
c++ -shared -Wl,-soname,libveltrane.so.0 "$fake/api.o" -o "$fake/src/libveltrane.so"
output=$("$abi" --baseline "$work/empty" "$fake" 2>&1) || true
# check_fake NAME HEADING NAMED: NAMED alone is listed under the output's line that starts with HEADING.
check_fake() {
  local listed
  listed=$(awk -v start="$2" 'index($0, start) == 1 { on = 1; next } /^[^ ]/ { on = 0 } on' <<<"$output" |
    sed 's/^ *//')
  if [[ "$listed" == "$3" ]]; then
    echo "ok $1"
  else
    echo "FAIL $1: only $3 should be listed under '$2' in:"
    echo "$output"
    failures=$((failures + 1))
  fi
}
check_fake missing-mark "libveltrane.so.0: defined in a public namespace but not exported" "veltrane::forgotten()"
check_fake sandbox-unreached "the installed sandbox library calls" "veltrane::internal::helper()"

exit $((failures > 0))
