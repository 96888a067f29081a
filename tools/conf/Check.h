#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/Veltrane.h"

// What veltrane-conf makes of its outside input (merchant arrays, configuration files, the
// addresses in them), apart from its command line and the files it writes.
namespace veltrane::conf {

// The tool's exit status when the input has problems.
inline constexpr int kExitProblems = 1;
// Merchant files are flat; deeper input is refused before anything walks it recursively.
inline constexpr int kMaxNesting = 32;

struct Key {
    Bytes bytes;
    std::string origin;  // in words, for messages
};

// What parseJson found wrong, in words that quote nothing of the text.
struct JsonProblem {
    std::string text;
    bool tooDeep = false;
};

// Parses `text`; none, with `problem` saying where ("line L, column C", columns in characters) and
// what, when it is not JSON or nests deeper than kMaxNesting (refused as it is read, before
// anything walks the value).
std::optional<nlohmann::json> parseJson(std::string_view text, JsonProblem& problem);

// The whole file, or none with `problem` saying why it cannot be read.
std::optional<std::string> readInput(const std::string& path, std::string& problem);

// The host of an http:// address that leaves this machine; none for anything else (https, a
// loopback host, no address at all).
std::optional<std::string> plainHttpHostOffMachine(const std::string& address);

// Loads the configuration file at `path` under `key` with the SDK's own loader and writes what it
// found to `out`: the merchants and their settings, warnings, problems in words a merchant can act
// on, and "ok" when there are none. 0 when there are none, kExitProblems otherwise. Never shows
// the decrypted payload.
int checkFile(const std::string& path, const Key& key, std::ostream& out);

}  // namespace veltrane::conf
