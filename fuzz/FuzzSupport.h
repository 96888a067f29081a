#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "veltrane/console.h"

// What the fuzz targets share.
namespace veltrane::fuzz {

// Console lines go nowhere, from the first input on: printing them would be most of the work.
inline void quietConsole() {
    static const bool quiet = (console::setSink([](std::string_view) {}), true);
    (void)quiet;
}

// `text` in a file of this process under the temp directory, for readers that take a path; removed
// at scope end.
class ScratchFile {
public:
    explicit ScratchFile(std::string_view text)
        : path_(std::filesystem::temp_directory_path() /
                ("veltrane-fuzz-" + std::to_string(getpid()) + ".json")) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace veltrane::fuzz
