# How configure chooses the configuration key: given, from a given file, or the user's key file,
# made once (random, mode 600) and then shared by every build. Each case configures the probe
# project in key/ under a scratch home directory.
file(REMOVE_RECURSE "${WORK_DIR}")

# configure(<name> <ok|fail> [ENV var=value...] [ARGS -D...]): configures the probe as build <name>;
# sets <name>_output, <name>_key and <name>_origin.
function(configure name expect)
  cmake_parse_arguments(ARG "" "" "ENV;ARGS" ${ARGN})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME HOME=${WORK_DIR}/home ${ARG_ENV}
      ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/key" -B "${WORK_DIR}/${name}"
      -DVELTRANE_SOURCE_DIR=${VELTRANE_SOURCE_DIR} ${ARG_ARGS}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "ok" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: configure failed\n${output}")
  elseif(expect STREQUAL "fail" AND result EQUAL 0)
    message(FATAL_ERROR "${name}: configure passed and should have failed\n${output}")
  endif()
  set(${name}_output "${output}" PARENT_SCOPE)
  if(result EQUAL 0)
    file(READ "${WORK_DIR}/${name}/key.txt" key)
    file(READ "${WORK_DIR}/${name}/origin.txt" origin)
    set(${name}_key "${key}" PARENT_SCOPE)
    set(${name}_origin "${origin}" PARENT_SCOPE)
    file(READ "${WORK_DIR}/${name}/compiled.txt" compiled)
    set(${name}_compiled "${compiled}" PARENT_SCOPE)
  endif()
endfunction()

# CMake wraps messages at spaces: compared with every run of white space as one space.
function(expect_contains name text needle)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: '${needle}' not found in:\n${text}")
  endif()
endfunction()

function(expect_mode file mode)
  execute_process(COMMAND stat -c %a "${file}" OUTPUT_VARIABLE actual OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT actual STREQUAL mode)
    message(FATAL_ERROR "${file} has mode ${actual}, not ${mode}")
  endif()
endfunction()

# Neither given: ~/.config/veltrane/configuration-key is made once and shared by two builds.
set(user_key_file "${WORK_DIR}/home/.config/veltrane/configuration-key")
configure(first ok)
if(NOT first_key MATCHES "^[0-9A-F]+$")
  message(FATAL_ERROR "first: the key is not upper-case hex digits")
endif()
string(LENGTH "${first_key}" length)
if(NOT length EQUAL 32)
  message(FATAL_ERROR "first: the made key has ${length} digits, not 32")
endif()
expect_mode("${user_key_file}" 600)
expect_mode("${WORK_DIR}/home/.config/veltrane" 700)
expect_contains(first "${first_output}" "made a new configuration key (random, AES-128) in ${user_key_file}")
expect_contains(first "${first_origin}" "${user_key_file}")
file(GLOB leftovers "${WORK_DIR}/home/.config/veltrane/.*")
if(leftovers)
  message(FATAL_ERROR "making the key left ${leftovers}")
endif()

# The user's key is found at run time, never compiled in.
if(NOT first_compiled STREQUAL "")
  message(FATAL_ERROR "first: the user's key file was compiled in")
endif()

configure(second ok)
if(NOT second_key STREQUAL first_key)
  message(FATAL_ERROR "a second build got another key than the first")
endif()
expect_contains(second "${second_output}" "configuration key from ${user_key_file}")
string(FIND "${second_output}" "made a new" made)
if(NOT made EQUAL -1)
  message(FATAL_ERROR "second: the key file was made again")
endif()

# XDG_CONFIG_HOME, when absolute, is the user's configuration directory; a relative one is ignored.
configure(xdg ok ENV XDG_CONFIG_HOME=${WORK_DIR}/xdg)
expect_contains(xdg "${xdg_origin}" "${WORK_DIR}/xdg/veltrane/configuration-key")
if(xdg_key STREQUAL first_key)
  message(FATAL_ERROR "xdg: the key of another configuration directory was used")
endif()
configure(relative_xdg ok ENV XDG_CONFIG_HOME=relative)
if(NOT relative_xdg_key STREQUAL first_key)
  message(FATAL_ERROR "relative_xdg: a relative XDG_CONFIG_HOME was not ignored")
endif()

# Given as a value (either case) or in a file: that key, and no key file is read or made.
set(given 00112233445566778899aabbccddeeff0011223344556677)
configure(value ok ENV HOME=${WORK_DIR}/nohome ARGS -DVELTRANE_CONFIGURATION_KEY=${given})
string(TOUPPER "${given}" given_upper)
if(NOT value_key STREQUAL given_upper)
  message(FATAL_ERROR "value: the given key was not used")
endif()
expect_contains(value "${value_origin}" "VELTRANE_CONFIGURATION_KEY")
if(NOT value_compiled STREQUAL given_upper)
  message(FATAL_ERROR "value: a given key is compiled in, and was not")
endif()
if(EXISTS "${WORK_DIR}/nohome")
  message(FATAL_ERROR "value: a key file was made although a key was given")
endif()

file(WRITE "${WORK_DIR}/given-key" "${given}\n")
configure(file ok ARGS -DVELTRANE_CONFIGURATION_KEY_FILE=${WORK_DIR}/given-key)
if(NOT file_key STREQUAL given_upper)
  message(FATAL_ERROR "file: the key in the given file was not used")
endif()
expect_contains(file "${file_output}" "configuration key from ${WORK_DIR}/given-key")

# Refused with a message that says why, and never shows what the bad value holds.
file(WRITE "${WORK_DIR}/short-key" "0011223344\n")
configure(bad_value fail ARGS -DVELTRANE_CONFIGURATION_KEY=XYZ)
expect_contains(bad_value "${bad_value_output}" "must be 32, 48 or 64")
configure(bad_file fail ARGS -DVELTRANE_CONFIGURATION_KEY_FILE=${WORK_DIR}/short-key)
expect_contains(bad_file "${bad_file_output}" "${WORK_DIR}/short-key")
string(FIND "${bad_file_output}" "0011223344" shown)
if(NOT shown EQUAL -1)
  message(FATAL_ERROR "bad_file: the key file's contents were shown")
endif()
configure(no_file fail ARGS -DVELTRANE_CONFIGURATION_KEY_FILE=${WORK_DIR}/no-such-file)
expect_contains(no_file "${no_file_output}" "is not a file")
configure(both fail ARGS -DVELTRANE_CONFIGURATION_KEY=${given} -DVELTRANE_CONFIGURATION_KEY_FILE=${WORK_DIR}/given-key)
expect_contains(both "${both_output}" "not both")
