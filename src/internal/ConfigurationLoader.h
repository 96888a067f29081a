#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/Files.h"
#include "veltrane/Veltrane.h"

namespace veltrane::internal {

// Loads a configuration file that has been read (see readWholeFile) into `client` under `key`,
// exactly as Veltrane() does with the main bundle's ToolKitConf.json and the build's key: the same
// steps, console lines and outcomes (a missing or unreadable file: "parse json error"). Returns why
// loading stopped early (also where the loader prints nothing), or none when every element was
// read. Never throws.
std::optional<std::string> loadConfiguration(Veltrane& client, WholeFile file, const Bytes& key);
// The same for the file at `path`.
std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key);

}  // namespace veltrane::internal
