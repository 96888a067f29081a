# The key that decrypts the merchant configuration is a build setting, never part of the sources.
# In this order:
#   VELTRANE_CONFIGURATION_KEY       32, 48 or 64 hex digits (AES-128, -192, -256);
#   VELTRANE_CONFIGURATION_KEY_FILE  a file holding such a key;
#   neither: the user's key file, $XDG_CONFIG_HOME/veltrane/configuration-key (else
#   ~/.config/veltrane/configuration-key), made once with a random AES-128 key. Every build of one
#   user then shares one key, so a ToolKitConf.json keeps working across rebuilds.
# Sets VELTRANE_CONFIGURATION_KEY_VALUE (the key, upper case), VELTRANE_CONFIGURATION_KEY_ORIGIN
# (where it came from, in words) and VELTRANE_CONFIGURATION_BUILD_KEY (the key compiled into the
# library: only one that was given; empty for the user's key file, which the SDK reads at run time).
set(VELTRANE_CONFIGURATION_KEY "" CACHE STRING
  "Hex key (32, 48 or 64 digits) that decrypts ToolKitConf.json; empty: VELTRANE_CONFIGURATION_KEY_FILE or the user's key file")
set(VELTRANE_CONFIGURATION_KEY_FILE "" CACHE FILEPATH
  "File holding the hex key that decrypts ToolKitConf.json; empty: the user's key file")
mark_as_advanced(VELTRANE_CONFIGURATION_KEY VELTRANE_CONFIGURATION_KEY_FILE)

# The user's key file, or empty when the environment names no configuration directory.
function(_veltrane_user_key_file out)
  # A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if(IS_ABSOLUTE "$ENV{XDG_CONFIG_HOME}")
    set(${out} "$ENV{XDG_CONFIG_HOME}/veltrane/configuration-key" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "$ENV{HOME}")
    set(${out} "$ENV{HOME}/.config/veltrane/configuration-key" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Makes `file` hold a new random AES-128 key, unless it exists by then (another configure running
# at the same time may make it first: its key stands). The key is written only into a directory
# that no one else can enter, and moved into place whole.
function(_veltrane_create_key_file file)
  get_filename_component(directory "${file}" DIRECTORY)
  if(NOT EXISTS "${directory}")
    file(MAKE_DIRECTORY "${directory}")
    file(CHMOD "${directory}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
  string(RANDOM LENGTH 16 suffix)
  set(private_directory "${directory}/.configuration-key-${suffix}")
  file(MAKE_DIRECTORY "${private_directory}")
  file(CHMOD "${private_directory}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # /dev/urandom, not string(RANDOM): the latter is seeded from the clock.
  file(READ /dev/urandom key LIMIT 16 HEX)
  string(TOUPPER "${key}" key)
  file(WRITE "${private_directory}/key" "${key}\n")
  file(CHMOD "${private_directory}/key" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${private_directory}/key" "${file}" RESULT moved NO_REPLACE)
  file(REMOVE_RECURSE "${private_directory}")
  if(moved STREQUAL "0")
    # NOTICE, not STATUS: shown even where the configure output is hidden, as a new key matters.
    message(NOTICE "Veltrane: made a new configuration key (random, AES-128) in ${file}")
  elseif(NOT EXISTS "${file}")
    message(FATAL_ERROR "Veltrane: cannot make the configuration key file ${file}: ${moved}. "
                        "Give the key with -DVELTRANE_CONFIGURATION_KEY_FILE=... or -DVELTRANE_CONFIGURATION_KEY=...")
  endif()
endfunction()

if(NOT VELTRANE_CONFIGURATION_KEY STREQUAL "" AND NOT VELTRANE_CONFIGURATION_KEY_FILE STREQUAL "")
  message(FATAL_ERROR "Veltrane: give VELTRANE_CONFIGURATION_KEY or VELTRANE_CONFIGURATION_KEY_FILE, not both.")
endif()

set(_veltrane_key_file "")
if(NOT VELTRANE_CONFIGURATION_KEY STREQUAL "")
  set(_veltrane_key "${VELTRANE_CONFIGURATION_KEY}")
  set(VELTRANE_CONFIGURATION_KEY_ORIGIN "the key set with VELTRANE_CONFIGURATION_KEY in ${CMAKE_BINARY_DIR}")
elseif(NOT VELTRANE_CONFIGURATION_KEY_FILE STREQUAL "")
  set(_veltrane_key_file "${VELTRANE_CONFIGURATION_KEY_FILE}")
  if(NOT EXISTS "${_veltrane_key_file}" OR IS_DIRECTORY "${_veltrane_key_file}")
    message(FATAL_ERROR "Veltrane: VELTRANE_CONFIGURATION_KEY_FILE names ${_veltrane_key_file}, which is not a file.")
  endif()
else()
  _veltrane_user_key_file(_veltrane_key_file)
  if(_veltrane_key_file STREQUAL "")
    # No user to keep a key for (neither HOME nor XDG_CONFIG_HOME): this build keeps its own.
    set(_veltrane_key_file "${CMAKE_BINARY_DIR}/veltrane-configuration-key")
    message(WARNING "Veltrane: neither HOME nor XDG_CONFIG_HOME is set, so the configuration key is kept in "
                    "${_veltrane_key_file}: configuration files made for this build decrypt with this build only.")
  endif()
  if(NOT EXISTS "${_veltrane_key_file}")
    _veltrane_create_key_file("${_veltrane_key_file}")
  endif()
  # Builds configured before the key moved to the user's directory made their own.
  set(_veltrane_old_key_file "${CMAKE_BINARY_DIR}/veltrane-configuration-key")
  if(NOT _veltrane_old_key_file STREQUAL _veltrane_key_file AND EXISTS "${_veltrane_old_key_file}")
    message(WARNING "Veltrane: this build now uses the key in ${_veltrane_key_file}, not its own old key in "
                    "${_veltrane_old_key_file}. To keep decrypting files made with the old key, configure with "
                    "-DVELTRANE_CONFIGURATION_KEY_FILE=${_veltrane_old_key_file} (or remove that file to be rid "
                    "of this warning).")
  endif()
endif()

if(NOT _veltrane_key_file STREQUAL "")
  file(READ "${_veltrane_key_file}" _veltrane_key)
  string(STRIP "${_veltrane_key}" _veltrane_key)
  set(VELTRANE_CONFIGURATION_KEY_ORIGIN "the key file ${_veltrane_key_file}")
  # A changed key file configures the build again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_veltrane_key_file}")
  message(STATUS "Veltrane: configuration key from ${_veltrane_key_file}")
endif()

string(LENGTH "${_veltrane_key}" _veltrane_key_length)
if(NOT _veltrane_key MATCHES "^[0-9A-Fa-f]+$"
   OR NOT (_veltrane_key_length EQUAL 32 OR _veltrane_key_length EQUAL 48 OR _veltrane_key_length EQUAL 64))
  message(FATAL_ERROR "Veltrane: the configuration key (${VELTRANE_CONFIGURATION_KEY_ORIGIN}) must be 32, 48 or 64 "
                      "hexadecimal digits (an AES-128, -192 or -256 key); it has ${_veltrane_key_length} "
                      "characters or a character that is not a hex digit.")
endif()
string(TOUPPER "${_veltrane_key}" VELTRANE_CONFIGURATION_KEY_VALUE)
unset(_veltrane_key)
# Compiled in only when given: otherwise the SDK finds the key when it reads the file (the user's
# key file above, or the environment), so a merchant's file made with another key needs no rebuild.
if(NOT VELTRANE_CONFIGURATION_KEY STREQUAL "" OR NOT VELTRANE_CONFIGURATION_KEY_FILE STREQUAL "")
  set(VELTRANE_CONFIGURATION_BUILD_KEY "${VELTRANE_CONFIGURATION_KEY_VALUE}")
else()
  set(VELTRANE_CONFIGURATION_BUILD_KEY "")
endif()
