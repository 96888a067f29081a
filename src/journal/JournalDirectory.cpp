#include "journal/JournalDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/Slot.h"

namespace veltrane::internal {
namespace {

namespace fs = std::filesystem;

constinit Slot<fs::path> directorySlot(&defaultJournalDirectory);

}  // namespace

fs::path defaultJournalDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && fs::path(dataHome).is_absolute()) return fs::path(dataHome) / "veltrane";
    std::string home;
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr) home = fromEnvironment;
    if (home.empty()) {
        std::array<char, 4096> buffer{};
        struct passwd user {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &user, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    if (home.empty() || !fs::path(home).is_absolute()) return {};
    return fs::path(home) / ".local" / "share" / "veltrane";
}

fs::path journalDirectory() {
    return directorySlot.get();
}

fs::path setJournalDirectory(fs::path directory) {
    return directorySlot.exchange(std::move(directory));
}

JournalEntry journalEntryFor(const VeltraneParams& request, std::chrono::system_clock::time_point now) {
    JournalEntry entry;
    entry.storeID = request.storeID;
    entry.orderNo = request.orderNo;
    entry.amount = request.amount;
    entry.currency = request.currency;
    entry.transType = request.transType;
    entry.time = std::chrono::floor<std::chrono::seconds>(now);
    return entry;
}

}  // namespace veltrane::internal
