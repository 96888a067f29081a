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

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string openFailure(int error) {
    if (error == EMFILE) return "cannot be opened: every file descriptor of the process is in use (EMFILE)";
    if (error == ENFILE) return "cannot be opened: every file descriptor of the system is in use (ENFILE)";
    return "cannot be opened: " + std::generic_category().message(error);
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
    // O_NONBLOCK: opening a FIFO without a writer would wait for one forever. It changes nothing
    // for a regular file.
    const FileDescriptor opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (opened.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            file.problem = "is not there";
            return file;
        }
        // A socket cannot be opened at all: said as what it is.
        if (struct stat status{}; error == ENXIO && ::stat(path.c_str(), &status) == 0) {
            file.state = RegularFile::State::NotRegular;
            file.problem = "is " + kindOf(status.st_mode) + ", not a regular file";
            return file;
        }
        file.state = RegularFile::State::Unreadable;
        file.problem = openFailure(error);
        return file;
    }
    struct stat status {};
    if (::fstat(opened.fd, &status) != 0) {
        file.state = RegularFile::State::Unreadable;
        file.problem = "cannot be read: " + std::generic_category().message(errno);
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.state = RegularFile::State::NotRegular;
        file.problem = "is " + kindOf(status.st_mode) + ", not a regular file";
        return file;
    }
    file.identity = identityOf(status);
    file.permissions = status.st_mode & 07777;

    // One byte more than its size, so that the end shows without growing the buffer.
    file.contents.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t size = 0;
    while (true) {
        if (size == file.contents.size()) file.contents.resize(2 * size);
        const ssize_t n = ::read(opened.fd, file.contents.data() + size, file.contents.size() - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            file.contents.clear();
            file.state = RegularFile::State::Unreadable;
            file.problem = "cannot be read: " + std::generic_category().message(errno);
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
