/*
 * Reads a file's bytes unchanged into a string; a file that cannot be opened gives none, where an
 * empty file gives an empty string.
 */
#include "internal/Files.h"

#include <fstream>
#include <sstream>

namespace veltrane::internal {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(contents).str();
}

}  // namespace veltrane::internal
