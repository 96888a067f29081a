// Where the key that decrypts ToolKitConf.json comes from, found when the file is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/Bytes.h"
#include "veltrane/export.h"

namespace veltrane::internal {

inline constexpr std::string_view kKeyFileVariable = "VELTRANE_CONFIGURATION_KEY_FILE";
inline constexpr std::string_view kKeyVariable = "VELTRANE_CONFIGURATION_KEY";

// A key found, or why none was.
struct ConfigurationKey {
    std::optional<Bytes> bytes;
    std::string source;   // where it came from, in words (never the key), when found
    std::string problem;  // why there is none, a sentence a user can act on, when not found
};

// The key compiled in: hex digits, empty unless the build's configure was given one.
std::string_view compiledConfigurationKey();

// The key from its sources in order (<veltrane/ConfigurationKey.h>). Reads the environment, and a
// key file at most once per version of it. Thread-safe.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT ConfigurationKey findConfigurationKey();

// The key in the file at `path`, described as `source`: refused when the file cannot be read, can
// be read or written by its group or others, or does not hold a key.
ConfigurationKey keyFromFile(const std::filesystem::path& path, std::string source);

// A key of 32, 48 or 64 hex digits; none for anything else.
std::optional<Bytes> keyFromHex(std::string_view hex);

// The user's key file, or none when neither XDG_CONFIG_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> userKeyFile();

// Makes a key file at `path` with a new random AES-128 key from OpenSSL, the owner's alone (mode
// 600), whole or not at all; nothing is done when anything is at `path` by then (a key replaced
// would decrypt none of the files made under it). For veltrane-conf, never the SDK.
struct KeyFileMade {
    enum class State { made, exists, failed };
    State state = State::failed;
    std::string problem;  // why not, when failed
};
KeyFileMade makeKeyFile(const std::filesystem::path& path);

// Makes the user's key file (and a new directory 700) unless it exists by then, and returns its
// key. For veltrane-conf, never the SDK: a new key decrypts no file made before it.
ConfigurationKey makeUserKeyFile();

}  // namespace veltrane::internal
