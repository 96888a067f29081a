# Debian packages made by CPack from this build's own install components (scripts/package.sh), one
# package per component; the system libraries each package needs are found by dpkg-shlibdeps. CPack
# packages the build that is there: nothing is compiled again for the packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_CONTACT "Veltrane maintainers <maintainers@veltrane.invalid>" CACHE STRING
  "The Maintainer of the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE veltrane)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The backends link libveltrane.so.0 of this build; their Depends on it are the packages' own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's copyright and changelog, the installed programs without a run path (the libraries
# are in the system's own directory).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/VeltranePackageFiles.cmake")
set(CPACK_VELTRANE_DEBIAN_DIR "${PROJECT_SOURCE_DIR}/cmake/debian")

set(_veltrane_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(_veltrane_so ${VELTRANE_SOVERSION})
set(CPACK_COMPONENTS_ALL veltrane veltrane_dev tools)

# veltrane_package(COMPONENT NAME SECTION SUMMARY DESCRIPTION [DEPENDS text])
function(veltrane_package component name section summary description)
  cmake_parse_arguments(ARG "" "DEPENDS" "" ${ARGN})
  string(TOUPPER "${component}" upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "${name}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION "${section}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${ARG_DEPENDS}" PARENT_SCOPE)
  # A library package refreshes the linker's cache through dpkg's trigger.
  if(section STREQUAL "libs")
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers" PARENT_SCOPE)
  endif()
endfunction()

veltrane_package(veltrane libveltrane${_veltrane_so} libs
  "merchant-side card payment SDK (C++20)"
  "Veltrane takes card payments in a merchant's app: the payment page, the\ngateway's operations, and a journal of the payments whose outcome the app\nmay not have learnt. This package holds the library and its page template.")
veltrane_package(veltrane_dev libveltrane-dev libdevel
  "merchant-side card payment SDK (C++20) - development files"
  "The headers, the CMake package (find_package(Veltrane)) and the pkg-config\nfile (veltrane) of the Veltrane SDK."
  DEPENDS "libveltrane${_veltrane_so} (= ${_veltrane_version}), libssl-dev, libcurl4-openssl-dev | libcurl-dev, nlohmann-json3-dev, libutf8proc-dev, libxml2-dev, pkg-config")
veltrane_package(tools veltrane-tools utils
  "merchant-side card payment SDK - configuration tool"
  "veltrane-conf writes, encrypts and checks the SDK's merchant configuration\nfile (ToolKitConf.json) and makes its key.")

# veltrane_backend_packages(NAME TITLE WHAT DEVELOPMENT): a backend's runtime and -dev packages.
macro(veltrane_backend_packages name title what development)
  if(TARGET veltrane_${name})
    list(APPEND CPACK_COMPONENTS_ALL ${name} ${name}_dev)
    veltrane_package(${name} libveltrane-${name}${_veltrane_so} libs
      "merchant-side card payment SDK - ${title} backend"
      "The Veltrane SDK's ${what}."
      DEPENDS "libveltrane${_veltrane_so} (= ${_veltrane_version})")
    veltrane_package(${name}_dev libveltrane-${name}-dev libdevel
      "merchant-side card payment SDK - ${title} backend, development files"
      "The header <veltrane/platform/${name}.h>, the CMake component ${name} and the\npkg-config file veltrane-${name} of the Veltrane SDK's ${title} backend."
      DEPENDS "libveltrane-${name}${_veltrane_so} (= ${_veltrane_version}), libveltrane-dev (= ${_veltrane_version}), ${development}")
  endif()
endmacro()
veltrane_backend_packages(gtk GTK "windows as GTK windows and its payment page in a\nWebKitGTK web view"
  "libwebkit2gtk-4.1-dev, libgtk-3-dev")
veltrane_backend_packages(qt Qt "windows as Qt widgets and its payment page in a Qt\nWebEngine web view"
  "qt6-base-dev, qt6-webengine-dev, qt6-webchannel-dev")
if(TARGET veltrane_sandbox)
  list(APPEND CPACK_COMPONENTS_ALL sandbox)
  veltrane_package(sandbox veltrane-sandbox devel
    "merchant-side card payment SDK - sandbox gateway for tests"
    "A gateway on the loopback interface that answers the Veltrane SDK as the\nreal one does, for a merchant's own tests: the command veltrane-sandbox, and\nthe library Veltrane::sandbox with the customer that plays the payment page."
    DEPENDS "libveltrane-dev (= ${_veltrane_version}), libcpp-httplib-dev")
endif()

include(CPack)
