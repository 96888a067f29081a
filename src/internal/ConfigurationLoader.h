#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "veltrane/Veltrane.h"

namespace veltrane::internal {

// A configuration file, read whole through one open: no check of the path beforehand.
struct ConfigurationFile {
    enum class State {
        Read,
        Missing,     // no regular file at the path
        Unreadable,  // there is one, but it cannot be read
    };
    State state = State::Missing;
    std::string text;
};
ConfigurationFile readConfigurationFile(const std::filesystem::path& path);

// Loads a configuration file that has been read into `client` under `key`, exactly as Veltrane()
// does with the main bundle's ToolKitConf.json and the build's key: the same steps, console lines
// and outcomes (a missing or unreadable file: "parse json error"). Returns why loading stopped
// early (also where the loader prints nothing), or none when every element was read. Never throws.
std::optional<std::string> loadConfiguration(Veltrane& client, ConfigurationFile file, const Bytes& key);
// The same for the file at `path`.
std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key);

}  // namespace veltrane::internal
