#pragma once

#include <chrono>
#include <cstdint>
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
// An entry lives in a slot: "<id>.slot", a file made durable once (name and size) and rewritten in
// place, so that an entry costs one flush. The slot's lock is flock(2) on the slot itself: whoever
// holds it works on the slot's entry, and no two holders ever do. A slot keeps two copies of its
// record, each with a generation number and a digest; the newest copy that reads back whole is the
// slot's record, so a write torn by a crash leaves the record before it. A record holding an entry
// is always durable and the next one is written beside it; a free record may not be, and the next
// one is written over it, so that what a torn write falls back to was durable too. A freed slot
// keeps the approval markers it carries (store ID and order number) until recovery drops them.
// A slot this process freed stays open, unlocked, for its next entry, which locks it and reads it
// again before use; an entry takes a slot only with room for its answer beside the markers.
// A slot being made is "<id>.newslot", locked by its maker.
//
// Journals of the earlier form are still read and recovered: "<id>.entry" (the entry), "<id>.lock"
// (its flock), "<id>.tmp" (an entry being written), and "<key>.approved" approval markers (the key
// is 32 hex digits of a digest of the store ID and the order number) holding the approved entry.
// Files are mode 600; a directory the journal creates is mode 700. Other files are left alone.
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

// An order whose approval a slot keeps.
struct ApprovedOrder {
    std::string storeID;
    std::string orderNo;
    friend bool operator==(const ApprovedOrder&, const ApprovedOrder&) = default;
};

// One copy of a slot's record.
struct SlotRecord {
    std::uint64_t generation = 0;
    std::optional<JournalEntry> entry;  // none: the slot is free
    std::vector<ApprovedOrder> approvals;
};

// Each copy is this many bytes; a slot file holds two.
inline constexpr std::size_t kSlotCopyBytes = 4096;

// A copy as stored: a header with its generation, its length and a SHA-256, then JSON of the entry
// and the approvals, zeros to kSlotCopyBytes. None when it does not fit or a field is not UTF-8.
std::optional<std::string> encodeSlotRecord(const SlotRecord& record);
// The record of `copy`, or none with the reason in `why` when it is not exactly what
// encodeSlotRecord writes (torn, altered, zeros).
std::optional<SlotRecord> decodeSlotRecord(std::string_view copy, std::string* why = nullptr);

// A slot as read: its newest record and the copy (0 or 1) that holds it.
struct SlotState {
    SlotRecord newest;
    int copy = 0;
    std::string approvals = "[]";  // newest.approvals as the copy holds them (JSON)
};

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
    // Makes the entry that Journal::write left on its way to the disk durable (fdatasync); true at
    // once when it already is. False, with the reason in `error`, when it cannot be.
    bool makeDurable(std::string* error = nullptr);
    // Replaces the entry with `entry` durably, in place (written, fdatasync). False, with the reason in
    // `error`, when the old entry, or one torn between the two, may be the one on the disk.
    bool update(const JournalEntry& entry, std::string* error = nullptr);
    // Removes the entry (a slot: freed in place, fdatasync with `flush`; the earlier form: unlinked,
    // with `flush` the directory flushed too, then its other files) and releases the hold. False,
    // with the reason in `error`, when the entry may still be on the disk. Without `flush` a crash may
    // bring the entry back, which only repeats what recovery does for it.
    bool remove(std::string* error = nullptr, bool flush = true);
    // Turns the entry, an approval that `entry` describes, into its order's approval marker (a slot:
    // freed carrying the marker; the earlier form: one rename), with no flush: after a crash either
    // the entry or the marker says the same. Then releases the hold. False, with the reason in
    // `error`, when the entry stays as it was.
    bool becomeApproval(const JournalEntry& entry, std::string* error = nullptr);

private:
    friend class Journal;
    JournalHold(std::filesystem::path directory, std::string id, int lockFd,
                std::optional<SlotState> slot = std::nullopt);
    // Closes the slot or the lock; a slot just `freed` is kept open for the next entry instead.
    void release(bool freed = false);
    // The slot's next record, its approvals carried; flushed when asked.
    bool writeSlot(std::optional<JournalEntry> entry, std::vector<ApprovedOrder> approvals,
                   std::string approvalsText, bool flush, std::string_view what, std::string* error);
    // Once the entry is gone: its other files removed, the lock last, and the hold released.
    void releaseLeftovers();
    // `next`, encoded as `copy`, written where a torn write falls back to a durable record.
    bool writeCopy(SlotRecord next, std::string approvalsText, const std::string& copy, bool flush,
                   std::string_view what, std::string* error);

    std::filesystem::path directory_;
    std::string id_;
    int lockFd_ = -1;                // the slot's own descriptor, or an entry's lock
    std::optional<SlotState> slot_;  // none for an entry of the earlier form
    bool flushPending_ = false;      // written and on its way to the disk, not yet flushed
};

class Journal {
public:
    explicit Journal(std::filesystem::path directory);

    [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }

    // Makes `entry` durable in a free slot (written in place, fdatasync) and holds it; when no slot
    // is free or has room, in a new one (written, fsync, renamed, directory fsync). The directory is
    // made (mode 700) when missing. None, with the reason in `error`, when it cannot: no entry is
    // left then, or one that recovery finds never sent. With `durable` false, an entry written in a
    // free slot is only on its way to the disk (its write-out started): JournalHold::makeDurable
    // finishes it, so that the caller can do other work meanwhile.
    std::optional<JournalHold> write(const JournalEntry& entry, std::string* error = nullptr,
                                     bool durable = true) const;

    // The ids of the entries (a slot holding one, or one that cannot be read) and of their
    // leftovers, sorted.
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

    // Whether an attempt of the order (`storeID`, `orderNo`) was settled as approved, or answered
    // approved in a slot (the app may have seen it).
    [[nodiscard]] bool approved(const std::string& storeID, const std::string& orderNo) const;
    // The approval markers that read back (of a slot: the store ID and order number only), and
    // removing one (from the slots no one holds).
    [[nodiscard]] std::vector<JournalEntry> approvals() const;
    void removeApproval(const JournalEntry& approval) const;

private:
    std::filesystem::path directory_;
};

}  // namespace veltrane::internal
