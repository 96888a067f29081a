# Fails unless UMBRELLA includes every public header of INCLUDE_DIR but the backends and the export
# mark (which every header includes itself): a header added to the API is added to the umbrella too.
file(READ "${UMBRELLA}" umbrella)
file(GLOB_RECURSE headers RELATIVE "${INCLUDE_DIR}" "${INCLUDE_DIR}/veltrane/*.h")
foreach(header IN LISTS headers)
  if(header MATCHES "^veltrane/platform/(headless|gtk|qt)\\.h$" OR header STREQUAL "veltrane/veltrane.h"
     OR header STREQUAL "veltrane/export.h")
    continue()
  endif()
  string(FIND "${umbrella}" "#include \"${header}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${UMBRELLA} does not include ${header}: add it (and its line in docs/api.md)")
  endif()
endforeach()
