# The installed package: what `cmake --install` puts where, in components that are also the Debian
# packages (cmake/VeltranePackaging.cmake): veltrane (the SDK's library and page template) and
# veltrane_dev (its headers, CMake and pkg-config files), gtk and gtk_dev, qt and qt_dev (the
# backends, the package config's components of the same names), sandbox (the sandbox gateway for
# merchants' own tests) and tools (veltrane-conf).
include(CMakePackageConfigHelpers)

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME veltrane_dev)

# The SONAME's number moves only when the ABI breaks, and with it the baseline in abi/ and the
# runtime packages' names (scripts/abi.sh checks the three against each other).
foreach(_veltrane_library IN ITEMS veltrane veltrane_gtk veltrane_qt)
  if(TARGET ${_veltrane_library})
    set_target_properties(${_veltrane_library} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${VELTRANE_SOVERSION})
    target_link_options(${_veltrane_library} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/veltrane.map")
    set_property(TARGET ${_veltrane_library} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/veltrane.map")
  endif()
endforeach()

# The pkg-config files find their prefix from where they lie, so an install moved elsewhere, or made
# with `cmake --install --prefix`, stays usable. Absolute install dirs cannot move and stay absolute.
file(RELATIVE_PATH _veltrane_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" _veltrane_pc_to_prefix "${_veltrane_pc_to_prefix}")
foreach(_veltrane_dir IN ITEMS LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_veltrane_dir}}")
    set(VELTRANE_PC_${_veltrane_dir} "${CMAKE_INSTALL_${_veltrane_dir}}")
  else()
    set(VELTRANE_PC_${_veltrane_dir} "\${prefix}/${CMAKE_INSTALL_${_veltrane_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VELTRANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(VELTRANE_PC_PREFIX "\${pcfiledir}/${_veltrane_pc_to_prefix}")
endif()
# Writes a pkg-config file from its template. A static library needs its own dependencies (`own`) on
# every link line, not only with `pkg-config --static`; `public` are needed by the headers too.
function(veltrane_configure_pc name public own)
  if(BUILD_SHARED_LIBS)
    string(JOIN ", " VELTRANE_PC_REQUIRES ${public})
    string(JOIN ", " VELTRANE_PC_REQUIRES_PRIVATE ${own})
  else()
    string(JOIN ", " VELTRANE_PC_REQUIRES ${public} ${own})
    set(VELTRANE_PC_REQUIRES_PRIVATE "")
  endif()
  configure_file(cmake/${name}.pc.in "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc" @ONLY)
endfunction()

# The SDK: library, public headers (each backend's header only with its backend), resources.
install(TARGETS veltrane EXPORT VeltraneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT veltrane_dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT veltrane NAMELINK_COMPONENT veltrane_dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT veltrane)
install(DIRECTORY include/veltrane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  REGEX "/platform/(gtk|qt)\\.h$" EXCLUDE)
# The SDK's bundle (Bundle::sdk()): the payment page template demo.html.
install(DIRECTORY resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrane COMPONENT veltrane)

install(EXPORT VeltraneTargets NAMESPACE Veltrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)
veltrane_configure_pc(veltrane "" "libcurl;libssl;libcrypto;libutf8proc;sqlite3;libxml-2.0")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/veltrane.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET veltrane-conf)
  install(TARGETS veltrane-conf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# Each backend has an export set of its own, which the package config loads only for the component
# of the same name, so that a consumer of the core needs no toolkit: its library (install component
# NAME), its header <veltrane/platform/NAME.h>, and veltrane-NAME.pc, whose private requirements are
# `toolkit` (NAME_dev).
function(veltrane_install_backend name export toolkit)
  if(NOT TARGET veltrane_${name})
    return()
  endif()
  install(TARGETS veltrane_${name} EXPORT ${export}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name}_dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name} NAMELINK_COMPONENT ${name}_dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${name})
  install(FILES include/veltrane/platform/${name}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltrane/platform
    COMPONENT ${name}_dev)
  install(EXPORT ${export} NAMESPACE Veltrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane
    COMPONENT ${name}_dev)
  veltrane_configure_pc(veltrane-${name} "veltrane" "${toolkit}")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/veltrane-${name}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${name}_dev)
endfunction()
veltrane_install_backend(gtk VeltraneGtkTargets "webkit2gtk-4.1;gtk+-3.0")
veltrane_install_backend(qt VeltraneQtTargets "Qt6Widgets;Qt6WebEngineWidgets;Qt6WebChannel")

# The sandbox gateway, so that a merchant's tests can run it as ours do: Veltrane::sandbox (the
# library), its header, and veltrane-sandbox (also as the imported Veltrane::veltrane-sandbox). The
# static library needs the configuration writer it links, exported beside it for linking only.
if(TARGET veltrane_sandbox)
  set_target_properties(veltrane_sandbox PROPERTIES EXPORT_NAME sandbox)
  install(TARGETS veltrane_sandbox veltrane_conf_codec veltrane-sandbox
    EXPORT VeltraneSandboxTargets COMPONENT sandbox
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY tools/sandbox/include/veltrane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sandbox)
  install(EXPORT VeltraneSandboxTargets NAMESPACE Veltrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane
    COMPONENT sandbox)
endif()

configure_package_config_file(cmake/VeltraneConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/VeltraneConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/VeltraneConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/VeltraneConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/VeltraneConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)

# Everything the rules above install, for a build that installs without building all of the tests
# (scripts/demo.sh builds it beside the demo).
add_custom_target(veltrane-package)
foreach(_veltrane_target IN ITEMS veltrane veltrane-conf veltrane_gtk veltrane_qt veltrane_sandbox veltrane-sandbox)
  if(TARGET ${_veltrane_target})
    add_dependencies(veltrane-package ${_veltrane_target})
  endif()
endforeach()
