#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrane::internal {

// The whole contents of the file at `path`, byte for byte; none when it cannot be opened or a read
// fails part-way.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace veltrane::internal
