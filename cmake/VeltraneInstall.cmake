include(CMakePackageConfigHelpers)

install(TARGETS veltrane EXPORT VeltraneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/veltrane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The SDK's bundle (Bundle::sdk()): the payment page template demo.html.
install(DIRECTORY resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrane)

install(EXPORT VeltraneTargets NAMESPACE Veltrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)

# The GTK backend has an export set of its own, which the package config loads only for the
# component gtk, so that a consumer of the core needs no GTK.
if(TARGET veltrane_gtk)
  install(TARGETS veltrane_gtk EXPORT VeltraneGtkTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT VeltraneGtkTargets NAMESPACE Veltrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)
  configure_file(cmake/veltrane-gtk.pc.in "${CMAKE_CURRENT_BINARY_DIR}/veltrane-gtk.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/veltrane-gtk.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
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

configure_file(cmake/veltrane.pc.in "${CMAKE_CURRENT_BINARY_DIR}/veltrane.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/veltrane.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
