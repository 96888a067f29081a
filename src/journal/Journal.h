#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/RecoveredPayment.h"
#include "veltrane/VeltraneParams.h"

// The recovery journal: one file per authorization in flight, made durable before the authorization
// is sent and removed once its outcome is delivered, so that a process that dies in between leaves
// a trace a later process can recover. An entry holds the order and the time, nothing else.
//
// In the directory, each entry has an id (32 hex digits) and up to three files: "<id>.entry" (the
// entry), "<id>.lock" (held with flock(2) by whoever works on the entry, so no two holders ever do)
// and "<id>.tmp" (an entry being written). Files are mode 600; a directory the journal creates is
// mode 700. Other files are left alone.
namespace veltrane::internal {

// The process-wide journal directory: the app's choice, else $XDG_DATA_HOME/veltrane, else
// ~/.local/share/veltrane. Empty turns the journal off. Thread-safe.
std::filesystem::path journalDirectory();
// Installs `directory` and returns the previous one.
std::filesystem::path setJournalDirectory(std::filesystem::path directory);

// The default directory from the environment: $XDG_DATA_HOME/veltrane when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/veltrane (HOME from the environment, else the user
// database); empty when there is no home.
std::filesystem::path defaultJournalDirectory();

// The entry for `request`: its order and `now`, nothing of its card data.
JournalEntry journalEntryFor(const VeltraneParams& request, std::chrono::system_clock::time_point now);

// An entry as stored: JSON of the six fields, a format version and a SHA-256 of them, then a newline.
// Fails (none) for a field that is not UTF-8 text or a time outside the years 0 to 9999.
std::optional<std::string> encodeJournalEntry(const JournalEntry& entry);
// The entry of `text`, or none with the reason in `why` when `text` is not exactly what
// encodeJournalEntry writes: truncated, altered, another format.
std::optional<JournalEntry> decodeJournalEntry(std::string_view text, std::string* why = nullptr);

// One entry held by this process. While the hold lives, no other hold on the entry can be taken, in
// this process or another. Releasing it (destruction) leaves the files in place for recovery.
class JournalHold {
public:
    JournalHold(JournalHold&& other) noexcept;
    JournalHold& operator=(JournalHold&& other) noexcept;
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;
    ~JournalHold();

    // The entry's file.
    [[nodiscard]] std::filesystem::path file() const;
    // Removes the entry durably (unlinked, the directory flushed), then its other files, and
    // releases the hold. False, with the reason in `error`, when the entry may still be on the disk.
    bool remove(std::string* error = nullptr);

private:
    friend class Journal;
    JournalHold(std::filesystem::path directory, std::string id, int lockFd);
    void release();

    std::filesystem::path directory_;
    std::string id_;
    int lockFd_ = -1;
};

class Journal {
public:
    explicit Journal(std::filesystem::path directory);

    [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }

    // Makes `entry` durable under a new id (temporary file, fsync, rename, directory fsync) and
    // holds it; the directory is made (mode 700) when missing. None, with the reason in `error` and
    // nothing left behind, when it cannot.
    std::optional<JournalHold> write(const JournalEntry& entry, std::string* error = nullptr) const;

    // The ids of the entries and of their leftovers, sorted.
    [[nodiscard]] std::vector<std::string> ids() const;
    // The files of the directory that are no entry, lock or leftover of one (a renamed or copied
    // entry among them), sorted: the journal never reads them, and reports them.
    [[nodiscard]] std::vector<std::filesystem::path> strangers() const;

    // An entry taken for recovery, with its contents, or with the reason it cannot be read.
    struct Claim {
        JournalHold hold;
        std::optional<JournalEntry> entry;
        std::string damage;  // set exactly when `entry` is none
    };
    enum class ClaimFailure { held, gone };
    // Takes the entry `id`. `failure` says why there is none: another holder has it, or there is no
    // entry (its leftovers are cleared then: a temporary file means it was never sent).
    std::optional<Claim> claim(std::string_view id, ClaimFailure* failure = nullptr) const;

private:
    std::filesystem::path directory_;
};

}  // namespace veltrane::internal
