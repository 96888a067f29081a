# Writes OUTPUT, the C++ tables behind veltrane::describe() and veltrane::customerMessage(), from the
# tables of CODES_DOC (docs/codes.md), so that the text an app reads and the text a person reads are
# one. Fails when the doc and CODES_HEADER (<veltrane/codes.h>) do not list the same codes, when the
# customer's table and OUTCOME_HEADER (<veltrane/Outcome.h>) do not list the same outcomes, when a
# developer's text names an operation or member by its short name, and when a customer's text
# holds a digit or is empty. Run by the build: cmake -P.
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

# Markdown to plain text: a link within the doc in brackets goes (the reader of the text has no doc
# at hand), any other link becomes its text; code and bold marks go.
function(plain out text)
  string(REGEX REPLACE " *\\(${open}[^${close}]*${close}\\(#[^)]*\\)\\)" "" text "${text}")
  string(REGEX REPLACE "${open}([^${close}]*)${close}\\([^)]*\\)" "\\1" text "${text}")
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "**" "" text "${text}")
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# "meaning What to do: todo. Kind's text", as the doc's tables give them.
function(described out meaning todo)
  string(MAKE_C_IDENTIFIER "${todo}" kind)
  set(text "${meaning}")
  if(NOT todo STREQUAL "—")
    if(NOT text MATCHES "[.)]$")
      string(APPEND text ".")
    endif()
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
  # Written for the app's developer, who knows the operations by what they do.
  if(text MATCHES "(chkForAuth|authRev|mersDict)")
    message(FATAL_ERROR "${CODES_DOC}: the text of a code names ${CMAKE_MATCH_1}: say what it does instead")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(section "")
set(doc_codes "")
set(entries "")
set(sandbox_entries "")
set(customer_entries "")
set(doc_outcomes "")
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
    described(text "${meaning}" "${todo}")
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
  elseif(section STREQUAL "Codes of the sandbox gateway" AND line MATCHES "^\\| `([^`|]+)` \\| ([^|]+) \\| ([^|]+) \\|$")
    set(code "${CMAKE_MATCH_1}")
    plain(meaning "${CMAKE_MATCH_2}")
    plain(todo "${CMAKE_MATCH_3}")
    described(text "the sandbox gateway's code: ${meaning}" "${todo}")
    string(APPEND sandbox_entries "    {\"${code}\", R\"text(${text})text\"},\n")
  elseif(section STREQUAL "What the customer reads" AND line MATCHES "^\\| `([a-zA-Z]+)` \\| ([^|]+) \\| ([^|]+) \\|$")
    set(outcome "${CMAKE_MATCH_1}")
    plain(english "${CMAKE_MATCH_2}")
    plain(chinese "${CMAKE_MATCH_3}")
    foreach(message IN ITEMS "${english}" "${chinese}")
      # A customer is shown no code and no card digit.
      if(message STREQUAL "" OR message MATCHES "[0-9]")
        message(FATAL_ERROR "${CODES_DOC}: the customer's message for ${outcome} is empty or holds a digit")
      endif()
    endforeach()
    list(APPEND doc_outcomes "${outcome}")
    string(APPEND customer_entries "    {\"${outcome}\", R\"text(${english})text\", R\"text(${chinese})text\"},\n")
  endif()
endforeach()
if(sandbox_entries STREQUAL "")
  message(FATAL_ERROR "${CODES_DOC}: no table of the sandbox gateway's codes")
endif()

# The outcomes as <veltrane/Outcome.h> declares them, each with the customer's message.
file(READ "${OUTCOME_HEADER}" outcome_header)
string(REGEX MATCH "enum class Outcome {[^}]*}" outcome_enum "${outcome_header}")
string(REGEX MATCHALL "\n +[a-zA-Z]+," outcome_lines "${outcome_enum}")
set(header_outcomes "")
foreach(line IN LISTS outcome_lines)
  string(REGEX REPLACE "[\n ,]" "" outcome "${line}")
  list(APPEND header_outcomes "${outcome}")
endforeach()
if(NOT header_outcomes STREQUAL doc_outcomes)
  message(FATAL_ERROR "${CODES_DOC}: the customer's messages are for (${doc_outcomes}); ${OUTCOME_HEADER} declares (${header_outcomes}), in that order")
endif()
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

// The sandbox gateway's own codes, apart from the SDK's: outcome() reads them as a gateway's.
inline constexpr CodeDescription kSandboxCodeDescriptions[] = {
${sandbox_entries}};

struct CustomerMessage {
    std::string_view outcome;  // name(Outcome)
    std::string_view english;
    std::string_view traditionalChinese;
};

// In the order of the enumeration.
inline constexpr CustomerMessage kCustomerMessages[] = {
${customer_entries}};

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
