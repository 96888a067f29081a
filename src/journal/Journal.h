#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/RecoveredPayment.h"
#include "veltrane/VeltraneParams.h"

// The recovery journal. What it holds to: for every order, the gateway's final state agrees with
// the last outcome the app was given; no authorization stands that the app was not told about unless
// a journal entry for it remains; no order is reversed after the app may have been told it was
// approved.
//
// One entry per authorization attempt, made durable before the request is sent. It says what the
// SDK has learnt: sent (the outcome is unknown), then answered with the retcode handed to the app
// (an approval is written before the app can see it). An entry is removed once its outcome is
// settled; an approved one becomes its order's approval marker, which tells every other attempt's
// recovery that the order must not be reversed. Neither holds card data.
//
// In the directory, each entry has an id (32 hex digits) and up to three files: "<id>.entry" (the
// entry), "<id>.lock" (held with flock(2) by whoever works on the entry, so no two holders ever do)
// and "<id>.tmp" (an entry being written). An approval marker is "<key>.approved", its key 32 hex
// digits of a digest of the store ID and the order number, holding the approved entry. Files are
// mode 600; a directory the journal creates is mode 700. Other files are left alone.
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

// An entry as stored: JSON of its fields, a format version and a SHA-256 of them, then a newline.
// Entries of the previous version (no state) read back as sent.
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
    // Replaces the entry with `entry` durably, in place (written, fdatasync). False, with the reason in
    // `error`, when the old entry, or one torn between the two, may be the one on the disk.
    bool update(const JournalEntry& entry, std::string* error = nullptr);
    // Removes the entry (unlinked; with `flush`, the directory flushed too), then its other files, and
    // releases the hold. False, with the reason in `error`, when the entry may still be on the disk.
    // Without `flush` a crash may bring the entry back, which only repeats what recovery does for it.
    bool remove(std::string* error = nullptr, bool flush = true);
    // Turns the entry, an approval that `entry` describes, into its order's approval marker by one
    // rename (no flush: after a crash either the entry or the marker says the same), then releases
    // the hold. False, with the reason in `error`, when the entry stays as it was.
    bool becomeApproval(const JournalEntry& entry, std::string* error = nullptr);

private:
    friend class Journal;
    JournalHold(std::filesystem::path directory, std::string id, int lockFd);
    void release();
    // Once the entry is gone: its other files removed, the lock last, and the hold released.
    void releaseLeftovers();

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
    // The files of the directory that are no entry, lock, approval marker or leftover of one (a
    // renamed or copied entry among them), sorted: the journal never reads them, and reports them.
    [[nodiscard]] std::vector<std::filesystem::path> strangers() const;

    // An entry taken for recovery, with its contents, or with the reason it cannot be read.
    struct Claim {
        JournalHold hold;
        std::optional<JournalEntry> entry;
        std::string damage;  // set exactly when `entry` is none
    };
    enum class ClaimFailure { held, gone, readOnly };
    // Takes the entry `id`. `failure` says why there is none: another holder has it, there is no
    // entry (its leftovers are cleared then: a temporary file means it was never sent), or its lock is
    // missing and the directory is read-only, so nobody can take it now.
    std::optional<Claim> claim(std::string_view id, ClaimFailure* failure = nullptr) const;

    // The entry `id` as it stands, without taking it: none when it is missing or cannot be read.
    [[nodiscard]] std::optional<JournalEntry> peek(std::string_view id) const;

    // Whether an attempt of the order (`storeID`, `orderNo`) was settled as approved.
    [[nodiscard]] bool approved(const std::string& storeID, const std::string& orderNo) const;
    // The approval markers that read back, and removing one.
    [[nodiscard]] std::vector<JournalEntry> approvals() const;
    void removeApproval(const JournalEntry& approval) const;

private:
    std::filesystem::path directory_;
};

}  // namespace veltrane::internal
