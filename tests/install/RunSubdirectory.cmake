# Configures and builds an app's project that adds the SDK with add_subdirectory(), and runs it.
file(REMOVE_RECURSE "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DVELTRANE_SOURCE_DIR=${VELTRANE_SOURCE_DIR})
run(${CMAKE_COMMAND} --build "${WORK_DIR}" --target consumer --parallel 4)
run("${WORK_DIR}/consumer")
