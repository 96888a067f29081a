#pragma once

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
#include "journal/Journal.h"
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

// Every file of `directory` with its contents, by name.
inline std::map<std::string, std::string> journalFiles(const std::filesystem::path& directory) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(directory, error)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        files[file.path().filename().string()] = contents.str();
    }
    return files;
}

// The entries of `directory` that read back whole.
inline std::vector<JournalEntry> journalEntries(const std::filesystem::path& directory) {
    const internal::Journal journal(directory);
    std::vector<JournalEntry> entries;
    for (const auto& id : journal.ids()) {
        if (auto entry = journal.peek(id)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Whether `directory` holds no entry, nor any leftover of one (free slots aside).
inline bool noEntryLeft(const std::filesystem::path& directory) {
    return internal::Journal(directory).ids().empty();
}

// Whether `directory` holds nothing for recovery: no entry and no approval marker.
inline bool journalSettled(const std::filesystem::path& directory) {
    const internal::Journal journal(directory);
    return journal.ids().empty() && journal.approvals().empty() && journal.strangers().empty();
}

// Tears the newest copy of every slot of `directory` whose other copy reads back, as a crash
// during that write would: the slot falls back to the record before. The number of slots torn.
inline int tearNewestSlotWrites(const std::filesystem::path& directory) {
    constexpr std::size_t kCopy = internal::kSlotCopyBytes;
    int torn = 0;
    for (const auto& [name, contents] : journalFiles(directory)) {
        if (!name.ends_with(".slot") || contents.size() != 2 * kCopy) continue;
        const auto first = internal::decodeSlotRecord(std::string_view(contents).substr(0, kCopy));
        const auto second = internal::decodeSlotRecord(std::string_view(contents).substr(kCopy));
        if (!first || !second) continue;
        std::string image = contents;
        const std::size_t newest = first->generation > second->generation ? 0 : kCopy;
        image.replace(newest + kCopy / 2, kCopy / 2, kCopy / 2, '\0');  // its second half never written
        std::ofstream(directory / name, std::ios::binary | std::ios::trunc) << image;
        ++torn;
    }
    return torn;
}

// The approval markers of `directory` that read back.
inline std::vector<JournalEntry> approvals(const std::filesystem::path& directory) {
    return internal::Journal(directory).approvals();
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
