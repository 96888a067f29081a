/*
 * Reads regular files whole through one descriptor, and takes from stat data the identity that
 * tells one version of a file from another. readRegularFile does the reading, and readWholeFile
 * reduces its result to the contents or nothing. regularFileIdentity asks by path without opening
 * the file, but fills the same fields, so its result compares directly with the identity kept from
 * a read.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veltrane::internal {
namespace {

struct FileDescriptor {
    int fd;
    // Closes the descriptor on every return from readRegularFile; a failed open leaves -1 here,
    // which is skipped.
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed;
}

bool settledBefore(const FileIdentity& identity, std::chrono::system_clock::time_point moment) {
    constexpr std::chrono::seconds kSettled{3};
    const auto changedAt =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(identity.changed.tv_sec) +
            std::chrono::nanoseconds(identity.changed.tv_nsec)));
    // The comparison is strict: for a change at 10:00:00, 10:00:03 is still too early and 10:00:04
    // is settled.
    return changedAt + kSettled < moment;
}

RegularFile readRegularFile(const std::filesystem::path& path) {
    RegularFile file;
    const FileDescriptor opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (opened.fd < 0) {
        // Told apart only once the open has failed: a file that is there but closed to us.
        std::error_code error;
        file.state = std::filesystem::is_regular_file(path, error) ? RegularFile::State::Unreadable
                                                                   : RegularFile::State::Missing;
        return file;
    }
    struct stat status {};
    if (::fstat(opened.fd, &status) != 0) {
        file.state = RegularFile::State::Unreadable;
        return file;
    }
    // The state is still Missing here, which is the answer for a directory, since open accepts one
    // for reading.
    if (!S_ISREG(status.st_mode)) return file;
    file.identity = identityOf(status);
    file.permissions = status.st_mode & 07777;

    // One byte more than its size, so that the end shows without growing the buffer.
    file.contents.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t size = 0;
    while (true) {
        // Reached when the file holds more than fstat reported: 10 bytes get a buffer of 11, which
        // doubles to 22 once the eleventh is filled. The extra byte also keeps an empty file's
        // buffer from doubling zero.
        if (size == file.contents.size()) file.contents.resize(2 * size);
        const ssize_t n = ::read(opened.fd, file.contents.data() + size, file.contents.size() - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            file.contents.clear();
            file.state = RegularFile::State::Unreadable;
            return file;
        }
        size += static_cast<std::size_t>(n);
    }
    file.contents.resize(size);
    file.state = RegularFile::State::Read;
    return file;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    RegularFile file = readRegularFile(path);
    if (file.state != RegularFile::State::Read) return std::nullopt;
    // A member of a local is not moved implicitly; without the move the contents would be copied.
    return std::move(file.contents);
}

std::optional<FileIdentity> regularFileIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return identityOf(status);
}

}  // namespace veltrane::internal
