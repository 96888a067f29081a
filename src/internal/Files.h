#pragma once

#include <filesystem>
#include <string>

namespace veltrane::internal {

// A file read whole, byte for byte.
struct WholeFile {
    enum class State {
        Read,
        Missing,     // nothing at the path, or no regular file (a directory, a device)
        Unreadable,  // a regular file that cannot be opened, or a read failed part-way
    };
    State state = State::Missing;
    std::string contents;
};

// Reads the regular file at `path` through one open, with no look at the path beforehand, and reads
// on to its end should it have grown since it was sized.
WholeFile readWholeFile(const std::filesystem::path& path);

}  // namespace veltrane::internal
