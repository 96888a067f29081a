#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/Files.h"
#include "veltrane/Veltrane.h"

namespace veltrane::internal {

// Loads the configuration file at `path` into `client` under `key`, exactly as Veltrane() does
// with the main bundle's ToolKitConf.json and the build's key: the same steps, console lines and
// outcomes (a missing or unreadable file: "parse json error"). Returns why loading stopped early
// (also where the loader prints nothing), or none when every element was read. Never throws.
std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key);

// Veltrane()'s load of the file at `path` into a fresh `client`: as loadConfiguration, except that
// no regular file there gives codes::kNoConfiguration and a line that says where it looked, and
// that a small file still the version last loaded this way (the same device, inode, size and
// modification and change times, and older than the file system's clock can blur) is not read
// again: the client gets what that load made of it, and its console lines are printed again.
// Never throws.
void loadBundleConfiguration(Veltrane& client, const std::filesystem::path& path, const Bytes& key);

}  // namespace veltrane::internal
