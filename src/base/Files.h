#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrane/export.h"

namespace veltrane::internal {

// Which version of a file is at a path: a file replaced, rewritten or touched differs in one of
// these (though a rewrite within one tick of the file system's clock may keep both times).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};  // set by the system on every write, rename or touch; no one can set it back
};
bool operator==(const FileIdentity& a, const FileIdentity& b);

// Whether a version is known by its identity at `moment`: only once it is older than the file
// system's clock can blur, as a file changed within the same tick as the version that was read may
// keep that version's size and times. Seconds, not ticks, as some file systems keep times to two
// seconds.
bool settledBefore(const FileIdentity& identity, std::chrono::system_clock::time_point moment);

// A regular file read whole, byte for byte.
struct RegularFile {
    // NOLINTBEGIN(readability-identifier-naming): named in CamelCase before the lint; its readers
    // across the floors use these names.
    enum class State {
        Read,
        Missing,     // nothing at the path
        NotRegular,  // something else at the path: a directory, a FIFO, a device, a socket
        Unreadable,  // it cannot be opened (no permission, every descriptor in use), or a read failed
    };
    // NOLINTEND(readability-identifier-naming)
    State state = State::Missing;
    std::string contents;
    FileIdentity identity;   // of the file as it was opened (when Read)
    mode_t permissions = 0;  // of the file as it was opened: its mode's permission bits
    // Unless Read: what is wrong, in words that follow the path ("is a FIFO, not a regular file",
    // "cannot be opened: every file descriptor of the process is in use").
    std::string problem;
};

// Reads the regular file at `path` through one open, with no look at the path beforehand, and reads
// on to its end should it have grown since it was sized. The open never waits: a FIFO without a
// writer, or a device, is refused as what it is, never read.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT RegularFile readRegularFile(const std::filesystem::path& path);

// The whole contents of the regular file at `path`, byte for byte; none when there is none or it
// cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// The identity of the regular file at `path` (one stat); none when there is none.
std::optional<FileIdentity> regularFileIdentity(const std::filesystem::path& path);

}  // namespace veltrane::internal
