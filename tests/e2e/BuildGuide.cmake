# Builds the integration guide's CMake project, as the guide tells a reader to, against the SDK
# installed (every component) into a scratch prefix other than the one the build was configured
# with, and runs the guide's own test there: the SDK finds its page beside the installed library,
# with no rebuild and no Bundle::setSdk.
# APP: the executable the project must build (guide-app unless said).
if(NOT DEFINED APP)
  set(APP guide-app)
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
run(${CMAKE_COMMAND} -S "${GUIDE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
if(NOT EXISTS "${WORK_DIR}/build/${APP}")
  message(FATAL_ERROR "the guide's project built no ${APP}")
endif()
# Its payments journal under the scratch directory; no accessibility bus under Xvfb.
run(${CMAKE_COMMAND} -E env XDG_DATA_HOME=${WORK_DIR}/data NO_AT_BRIDGE=1
    ${CMAKE_CTEST_COMMAND} --test-dir "${WORK_DIR}/build" --output-on-failure)
file(READ "${WORK_DIR}/build/Testing/Temporary/LastTest.log" log)
string(FIND "${log}" "page template from ${prefix}/" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the guide's test did not take the page template from ${prefix}:\n${log}")
endif()
