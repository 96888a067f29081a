#!/usr/bin/env bash
# Formatting, static analysis and the layering, warnings as errors:
#   check-layers.sh: every folder of src/ includes only its floor and those below it;
#   clang-format: every tracked C++ file against the project's .clang-format (changes nothing);
#   clang-tidy: every source of src/ and tools/ in the ci build's compile_commands.json (configured
#   when missing), with the project's .clang-tidy, in parallel (LINT_JOBS, default: every core).
# Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

build=build/ci
jobs=${LINT_JOBS:-$(nproc)}
status=0

if ! scripts/check-layers.sh; then
  status=1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "lint: clang-format: the files above are not formatted (clang-format-14 -i FILE)" >&2
  status=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset ci >/dev/null
fi
# Every source of src/ and tools/ that the build compiles; the generated ones (the configuration
# key) are in the build directory, outside these paths.
mapfile -t sources < <(grep -o '"file": "[^"]*"' "$build/compile_commands.json" | cut -d'"' -f4 |
  grep -E "^$PWD/(src|tools)/" | sort -u)
# One file's findings are printed together, only when there are any.
tidy() {
  local output
  output=$(clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' "$1" 2>&1) || {
    printf '%s\n' "$output"
    return 1
  }
}
export -f tidy
export build
if ! printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c 'tidy "$1"' _ {}; then
  echo "lint: clang-tidy: the findings above (checks and the reason for each disabled one: .clang-tidy)" >&2
  status=1
fi
exit "$status"
