#include "base/PendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace veltrane::internal {
namespace {

// What the last failed system call said (strerror is not thread-safe).
std::string lastError() {
    return std::generic_category().message(errno);
}

}  // namespace

PendingFile::PendingFile(std::filesystem::path destination, std::string_view contents)
    : destination_(std::move(destination)) {
    std::string name = destination_.string() + ".XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error_ = lastError();
        return;
    }
    path_ = name;
    while (!contents.empty()) {
        const ssize_t written = ::write(fd_, contents.data(), contents.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) break;
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!contents.empty() || ::fsync(fd_) != 0) error_ = lastError();
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool PendingFile::replace() {
    if (!error_.empty() || fd_ < 0) return false;
    struct stat existing {};
    mode_t mode = 0;
    if (::stat(destination_.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const bool closed = ::fchmod(fd_, mode) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    if (!closed || std::rename(path_.c_str(), destination_.c_str()) != 0) {
        error_ = lastError();
        return false;
    }
    path_.clear();
    return syncDirectory();
}

bool PendingFile::placeIfAbsent() {
    if (!error_.empty() || fd_ < 0) return false;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) {
        error_ = lastError();
        return false;
    }
    if (::link(path_.c_str(), destination_.c_str()) != 0) {
        if (errno != EEXIST) error_ = lastError();
        return false;
    }
    return syncDirectory();
}

bool PendingFile::syncDirectory() {
    const auto directory = destination_.has_parent_path() ? destination_.parent_path() : ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (!synced) error_ = lastError();
    if (fd >= 0) ::close(fd);
    return synced;
}

}  // namespace veltrane::internal
