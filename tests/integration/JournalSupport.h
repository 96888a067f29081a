#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxApp.h"
#include "journal/JournalDatabase.h"
#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/http/Transport.h"

// What the recovery journal tests share: the journal's directory for one test, what it holds, and
// a transport that lets a test look at the journal as each request goes out.
namespace veltrane::test {

// Points the recovery journal at `directory` for one test and restores the previous one after.
class JournalDirectoryScope : public Scoped<std::filesystem::path> {
public:
    explicit JournalDirectoryScope(std::filesystem::path directory)
        : Scoped(&AppCoordinator::setJournalDirectory, std::move(directory)) {}
};

// A sandbox app whose recovery journal is a directory of the test's own.
class SandboxJournalTest : public SandboxAppTest {
protected:
    TempDir journal_;
    JournalDirectoryScope journalScope_{journal_.path()};
};

// Every file of `directory` with its contents, by name. Read by a child process: closing a
// descriptor of the journal's database here would drop the locks SQLite holds on it in this one.
inline std::map<std::string, std::string> journalFiles(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(directory, error))
        names.push_back(file.path().string());
    std::map<std::string, std::string> files;
    int ends[2];
    if (names.empty() || ::pipe(ends) != 0) return files;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls between fork() and _exit(): other threads may hold the allocator's lock.
        ::close(ends[0]);
        for (const auto& name : names) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::array<char, 4096> buffer{};
            for (ssize_t count = 0; fd >= 0 && (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                const std::uint32_t length = static_cast<std::uint32_t>(count);
                if (::write(ends[1], &length, sizeof length) != sizeof length ||
                    ::write(ends[1], buffer.data(), length) != static_cast<ssize_t>(length))
                    ::_exit(1);
            }
            const std::uint32_t end = 0;
            if (::write(ends[1], &end, sizeof end) != sizeof end) ::_exit(1);
            if (fd >= 0) ::close(fd);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    const auto readAll = [&](void* data, std::size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t count = ::read(ends[0], bytes, size);
            if (count <= 0) return false;
            bytes += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    };
    for (const auto& name : names) {
        std::string contents;
        for (std::uint32_t length = 0; readAll(&length, sizeof length) && length > 0;) {
            const std::size_t at = contents.size();
            contents.resize(at + length);
            if (!readAll(contents.data() + at, length)) break;
        }
        files[std::filesystem::path(name).filename().string()] = std::move(contents);
    }
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return files;
}

// The journal's database of `directory`; none when it cannot be opened.
inline std::shared_ptr<internal::JournalDatabase> journalDatabase(const std::filesystem::path& directory) {
    return internal::JournalDatabase::open(directory, nullptr);
}

// The entries of `directory`.
inline std::vector<JournalEntry> journalEntries(const std::filesystem::path& directory) {
    std::vector<JournalEntry> entries;
    if (const auto database = journalDatabase(directory)) {
        internal::JournalFailure failure;
        for (auto& attempt : database->attempts(&failure)) entries.push_back(std::move(attempt.entry));
        EXPECT_TRUE(failure.reason.empty()) << failure.reason;
    }
    return entries;
}

// Whether `directory` holds no entry.
inline bool noEntryLeft(const std::filesystem::path& directory) {
    return journalEntries(directory).empty();
}

// Whether `directory` holds nothing for recovery: no entry, and no file that the journal cannot
// read (approvals are kept by age).
inline bool journalSettled(const std::filesystem::path& directory) {
    const auto database = journalDatabase(directory);
    return database && database->attempts().empty() && database->unreadFiles().empty();
}

// The approvals that `directory` keeps.
inline std::vector<internal::StoredApproval> approvals(const std::filesystem::path& directory) {
    const auto database = journalDatabase(directory);
    return database ? database->approvals() : std::vector<internal::StoredApproval>{};
}

// The value of the item `key` of a form body ("T01=1&T02=A-1&..."), or empty.
inline std::string formValue(std::string_view body, std::string_view key) {
    const std::string item = std::string(key) + "=";
    for (std::size_t start = 0; start <= body.size();) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view part = body.substr(start, end - start);
        if (part.starts_with(item)) return std::string(part.substr(item.size()));
        start = end + 1;
    }
    return {};
}

// A CurlTransport with short timeouts that calls `before` with each request before sending it.
// Installed for the scope's lifetime.
class ObservedTransportScope {
public:
    using Observer = std::function<void(std::string_view url, std::string_view body)>;

    explicit ObservedTransportScope(Observer before)
        : previous_(http::installTransport(std::make_shared<Observed>(std::move(before)))) {}
    ~ObservedTransportScope() { http::installTransport(std::move(previous_)); }
    ObservedTransportScope(const ObservedTransportScope&) = delete;
    ObservedTransportScope& operator=(const ObservedTransportScope&) = delete;

private:
    class Observed : public http::Transport {
    public:
        explicit Observed(Observer before) : before_(std::move(before)) {}
        http::Result post(std::string_view url, std::string_view body,
                          std::string_view contentType) override {
            before_(url, body);
            return next_.post(url, body, contentType);
        }

    private:
        Observer before_;
        http::CurlTransport next_{kShortTimeouts};
    };

    std::shared_ptr<http::Transport> previous_;
};

}  // namespace veltrane::test
