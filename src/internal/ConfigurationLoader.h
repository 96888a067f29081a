#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "veltrane/Veltrane.h"

namespace veltrane::internal {

// Loads the merchant configuration file at `path` into `client` under `key`, exactly as Veltrane()
// does with the main bundle's ToolKitConf.json and the build's key: the same steps, console lines
// and outcomes. Returns why loading stopped early (also where the loader prints nothing), or none
// when every element was read. Never throws.
std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key);

}  // namespace veltrane::internal
