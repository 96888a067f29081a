# Warnings for every target of ours; errors in CI.
add_library(veltrane_warnings INTERFACE)
target_compile_options(veltrane_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VELTRANE_WARNINGS_AS_ERRORS}>:-Werror>)
