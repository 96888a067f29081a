#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::internal {

// `contents` written whole and flushed to the disk in a new file of the owner's alone beside
// `destination`, which becomes the destination only when placed, so that a failure or a crash never
// leaves half a file there. Removed unless placed. Not copyable.
class PendingFile {
public:
    PendingFile(std::filesystem::path destination, std::string_view contents);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Where the file is until it is placed: to read it back first.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Why writing or placing failed; empty while nothing has.
    [[nodiscard]] const std::string& error() const { return error_; }

    // Gives the file the destination's mode (or the usual one for a new file, as the umask says)
    // and moves it over the destination.
    bool replace();
    // Puts the file at the destination, still the owner's alone, unless a file is there by then
    // (which is then kept, and this returns false with an empty error()).
    bool placeIfAbsent();

private:
    // Flushes the destination's directory, so that the file's new name lasts too.
    bool syncDirectory();

    std::filesystem::path destination_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::string error_;
};

}  // namespace veltrane::internal
