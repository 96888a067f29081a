# Installs the SDK into a scratch prefix, checks what each component installs, and builds and runs
# consumers against it: with find_package(Veltrane) (the core, the gtk and qt components when their
# backends are built, the sandbox component) and with pkg-config.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

function(expect_installed root path expected)
  if(EXISTS "${root}/${path}" AND NOT expected)
    message(FATAL_ERROR "${path} is installed in ${root}, and should not be")
  elseif(NOT EXISTS "${root}/${path}" AND expected)
    message(FATAL_ERROR "${path} is not installed in ${root}")
  endif()
endfunction()

# Each component alone, as its Debian package holds it: the runtime has the library and the page
# template but no header; the development files no library file but its link; nothing of the
# backends, the sandbox or the tools in either.
set(core "${WORK_DIR}/core")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${core}" --component veltrane)
file(GLOB core_library "${core}/${LIBDIR}/libveltrane.so.*")
if(NOT core_library)
  message(FATAL_ERROR "the veltrane component installs no libveltrane.so.*")
endif()
expect_installed("${core}" share/veltrane/demo.html TRUE)
expect_installed("${core}" ${LIBDIR}/libveltrane.so FALSE)
expect_installed("${core}" include/veltrane/Veltrane.h FALSE)
expect_installed("${core}" bin/veltrane-conf FALSE)
set(dev "${WORK_DIR}/dev")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${dev}" --component veltrane_dev)
expect_installed("${dev}" include/veltrane/Veltrane.h TRUE)
expect_installed("${dev}" include/veltrane/export.h TRUE)
if(NOT IS_SYMLINK "${dev}/${LIBDIR}/libveltrane.so")
  message(FATAL_ERROR "the veltrane_dev component installs no link libveltrane.so")
endif()
expect_installed("${dev}" ${LIBDIR}/cmake/Veltrane/VeltraneConfig.cmake TRUE)
expect_installed("${dev}" ${LIBDIR}/pkgconfig/veltrane.pc TRUE)
expect_installed("${dev}" share/veltrane/demo.html FALSE)
foreach(root IN ITEMS "${core}" "${dev}")
  expect_installed("${root}" include/veltrane/platform/gtk.h FALSE)
  expect_installed("${root}" include/veltrane/platform/qt.h FALSE)
  expect_installed("${root}" include/veltrane/sandbox/Sandbox.h FALSE)
  expect_installed("${root}" bin/veltrane-sandbox FALSE)
endforeach()
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/tools" --component tools)
expect_installed("${WORK_DIR}/tools" bin/veltrane-conf TRUE)

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
expect_installed("${prefix}" include/veltrane/platform/gtk.h ${WITH_GTK})
expect_installed("${prefix}" include/veltrane/platform/qt.h ${WITH_QT})
expect_installed("${prefix}" include/veltrane/sandbox/Sandbox.h TRUE)
run("${prefix}/bin/veltrane-conf" --version)

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DWITH_GTK=${WITH_GTK} -DWITH_QT=${WITH_QT})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
run("${WORK_DIR}/build/sandbox-consumer")
# The imported Veltrane::veltrane-sandbox is the installed command.
file(READ "${WORK_DIR}/build/sandbox-command.txt" sandbox_command)
run("${sandbox_command}" --version)
if(WITH_GTK)
  run("${WORK_DIR}/build/gtk-consumer")
endif()
if(WITH_QT)
  run("${WORK_DIR}/build/qt-consumer")
endif()

# pkg-config, from an install made with --prefix somewhere else than the configured prefix: the
# files must find their own prefix, and their flags alone must build a C++20 consumer.
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig pkg-config)
set(pc_modules veltrane)
if(WITH_GTK)
  list(APPEND pc_modules veltrane-gtk)
endif()
if(WITH_QT)
  list(APPEND pc_modules veltrane-qt)
endif()
foreach(module IN LISTS pc_modules)
  execute_process(COMMAND ${pkg_config} --variable=prefix ${module} OUTPUT_VARIABLE pc_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  file(REAL_PATH "${pc_prefix}" pc_prefix)
  file(REAL_PATH "${prefix}" real_prefix)
  if(NOT result EQUAL 0 OR NOT pc_prefix STREQUAL real_prefix)
    message(FATAL_ERROR "${module}.pc gives the prefix '${pc_prefix}', not ${real_prefix}")
  endif()
endforeach()
execute_process(COMMAND ${pkg_config} --cflags --libs veltrane OUTPUT_VARIABLE pc_flags
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CXX_COMPILER} -std=c++20 "${SOURCE_DIR}/main.cpp" -o "${WORK_DIR}/pkg-config-consumer" ${pc_flags})
# pkg-config gives no run path: a prefix that is not a system one is on the library path.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} "${WORK_DIR}/pkg-config-consumer")
if(WITH_QT)
  # The Qt backend's flags alone build its consumer too.
  execute_process(COMMAND ${pkg_config} --cflags --libs veltrane-qt OUTPUT_VARIABLE pc_flags
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${CXX_COMPILER} -std=c++20 "${SOURCE_DIR}/qt_main.cpp" -o "${WORK_DIR}/pkg-config-qt-consumer" ${pc_flags})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} "${WORK_DIR}/pkg-config-qt-consumer")
endif()
