# The key that decrypts the merchant configuration is a build setting, never part of the sources.
# Given: VELTRANE_CONFIGURATION_KEY (32, 48 or 64 hex digits, AES-128/192/256).
# Not given: a random key is generated once into the build directory and reused on reconfigure.
set(VELTRANE_CONFIGURATION_KEY "" CACHE STRING
  "Hex key (32, 48 or 64 digits) that decrypts ToolKitConf.json; empty: generate one for this build")
mark_as_advanced(VELTRANE_CONFIGURATION_KEY)

set(_veltrane_key_file "${CMAKE_BINARY_DIR}/veltrane-configuration-key")
if(VELTRANE_CONFIGURATION_KEY STREQUAL "")
  if(EXISTS "${_veltrane_key_file}")
    file(READ "${_veltrane_key_file}" _veltrane_key)
    string(STRIP "${_veltrane_key}" _veltrane_key)
  else()
    # /dev/urandom, not string(RANDOM): the latter is seeded from the clock.
    file(READ /dev/urandom _veltrane_key LIMIT 16 HEX)
    string(TOUPPER "${_veltrane_key}" _veltrane_key)
    file(WRITE "${_veltrane_key_file}" "${_veltrane_key}\n")
    file(CHMOD "${_veltrane_key_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Veltrane: no VELTRANE_CONFIGURATION_KEY given; generated a random AES-128 key "
                   "into ${_veltrane_key_file}. Configuration files made for this build only "
                   "decrypt with this build.")
  endif()
else()
  set(_veltrane_key "${VELTRANE_CONFIGURATION_KEY}")
endif()

string(LENGTH "${_veltrane_key}" _veltrane_key_length)
if(NOT _veltrane_key MATCHES "^[0-9A-Fa-f]+$"
   OR NOT (_veltrane_key_length EQUAL 32 OR _veltrane_key_length EQUAL 48 OR _veltrane_key_length EQUAL 64))
  message(FATAL_ERROR "VELTRANE_CONFIGURATION_KEY must be 32, 48 or 64 hexadecimal digits "
                      "(an AES-128, -192 or -256 key); the value given has ${_veltrane_key_length} "
                      "characters or a character that is not a hex digit.")
endif()
string(TOUPPER "${_veltrane_key}" VELTRANE_CONFIGURATION_KEY_VALUE)
unset(_veltrane_key)
