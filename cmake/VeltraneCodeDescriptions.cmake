# Writes OUTPUT, the C++ table behind veltrane::describe(), from the tables of CODES_DOC (docs/codes.md),
# so that the text an app reads and the text a person reads are one. Fails when the doc and
# CODES_HEADER (<veltrane/codes.h>) do not list the same codes. Run by the build: cmake -P.
cmake_minimum_required(VERSION 3.25)
file(READ "${CODES_DOC}" doc)
# Brackets and semicolons mean something to CMake lists: kept out of the way while lines are split.
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(REPLACE ";" "${semicolon}" doc "${doc}")
string(REPLACE "[" "${open}" doc "${doc}")
string(REPLACE "]" "${close}" doc "${doc}")
string(REPLACE "\n" ";" lines "${doc}")

# Markdown to plain text: links become their text; code and bold marks go.
function(plain out text)
  string(REGEX REPLACE "${open}([^${close}]*)${close}\\([^)]*\\)" "\\1" text "${text}")
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "**" "" text "${text}")
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(section "")
set(doc_codes "")
set(entries "")
set(gateway_text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## (.*)$")
    set(section "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\| \\*\\*([^*|]+)\\*\\* \\| ([^|]+) \\|$")
    # The kinds of what to do.
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" kind)
    plain(kind_${kind} "${CMAKE_MATCH_2}")
  elseif(section STREQUAL "Codes of the SDK" AND line MATCHES "^\\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\| ([^|]+) \\|$")
    set(code "${CMAKE_MATCH_1}")
    plain(meaning "${CMAKE_MATCH_3}")
    plain(todo "${CMAKE_MATCH_4}")
    if(code STREQUAL "code" OR code MATCHES "^-+$")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${todo}" kind)
    set(text "${meaning}")
    if(NOT todo STREQUAL "—")
      string(APPEND text " What to do: ${todo}")
      if(DEFINED kind_${kind})
        string(SUBSTRING "${kind_${kind}}" 0 1 first)
        string(SUBSTRING "${kind_${kind}}" 1 -1 rest)
        string(TOUPPER "${first}" first)
        string(APPEND text ". ${first}${rest}")
      elseif(NOT todo MATCHES "\\.$")
        string(APPEND text ".")
      endif()
    endif()
    if(code STREQUAL "any other")
      set(gateway_text "${text}")
      continue()
    elseif(code STREQUAL "empty")
      set(code "")
    else()
      string(REPLACE "`" "" code "${code}")
      list(APPEND doc_codes "${code}")
    endif()
    string(APPEND entries "    {\"${code}\", R\"text(${text})text\"},\n")
  endif()
endforeach()
if(gateway_text STREQUAL "")
  message(FATAL_ERROR "${CODES_DOC}: the table of the SDK's codes has no row \"any other\" (the gateway's codes)")
endif()

file(STRINGS "${CODES_HEADER}" header_lines REGEX "inline constexpr std::string_view k[A-Za-z0-9]+ = \"")
set(header_codes "")
foreach(line IN LISTS header_lines)
  if(line MATCHES "= \"([^\"]*)\"")
    list(APPEND header_codes "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(code IN LISTS header_codes)
  if(NOT code IN_LIST doc_codes)
    message(FATAL_ERROR "${CODES_DOC} has no row for the code ${code} of ${CODES_HEADER}")
  endif()
endforeach()
foreach(code IN LISTS doc_codes)
  if(NOT code IN_LIST header_codes)
    message(FATAL_ERROR "${CODES_DOC} lists the code ${code}, which ${CODES_HEADER} does not name")
  endif()
endforeach()

set(generated "// Generated from docs/codes.md by cmake/VeltraneCodeDescriptions.cmake: edit the doc, not this.
namespace veltrane::internal {

struct CodeDescription {
    std::string_view code;
    std::string_view text;
};

inline constexpr CodeDescription kCodeDescriptions[] = {
${entries}};

inline constexpr std::string_view kGatewayCodeDescription = R\"text(${gateway_text})text\";

}  // namespace veltrane::internal
")
# Rewritten only when it changes, so that a doc edit elsewhere rebuilds nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL generated)
  file(WRITE "${OUTPUT}" "${generated}")
endif()
