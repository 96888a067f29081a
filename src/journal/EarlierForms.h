#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrane/RecoveredPayment.h"

// The journal's files before it kept a database, read once to move them into it. One entry per
// file: "<id>.entry" (JSON of the entry and its SHA-256; "<id>.lock" its flock, "<id>.tmp" one being
// written), "<key>.approved" (an approved entry kept as its order's marker), or "<id>.slot" (two
// copies of a record, each with a generation and a digest: the entry, if any, and the approvals it
// carried; "<id>.newslot" one being made). An earlier process still running holds its files locked:
// they are left to it and moved at a later start.
namespace veltrane::internal {

// An entry as those files stored it: JSON of its fields, a format version and a SHA-256 of them,
// then a newline. Entries of the previous version (no state) read back as sent.
// Fails (none) for a field that is not UTF-8 text or a time outside the years 0 to 9999.
std::optional<std::string> encodeJournalEntry(const JournalEntry& entry);
// The entry of `text`, or none with the reason in `why` when `text` is not exactly what
// encodeJournalEntry writes: truncated, altered, another format.
std::optional<JournalEntry> decodeJournalEntry(std::string_view text, std::string* why = nullptr);

// An order whose approval a slot kept.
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

// What a directory holds in the earlier forms, its files locked against their earlier owners until
// the value goes: the attempts and approvals to move, the files to remove once they are moved, and
// the files that cannot be read, which stay.
class EarlierForms {
public:
    struct Attempt {
        std::string file;  // the file it came from, by name: moved once only
        JournalEntry entry;
    };
    struct Approval {
        ApprovedOrder order;
        std::chrono::sys_seconds time{};  // when the approved attempt was made; none known: zero
    };

    // Reads the files of `directory` in the earlier forms; none there is the usual case and costs
    // one look through the directory.
    static EarlierForms read(const std::filesystem::path& directory);

    EarlierForms() = default;
    EarlierForms(EarlierForms&& other) noexcept;
    EarlierForms& operator=(EarlierForms&& other) noexcept;
    EarlierForms(const EarlierForms&) = delete;
    EarlierForms& operator=(const EarlierForms&) = delete;
    ~EarlierForms();

    [[nodiscard]] bool empty() const { return attempts.empty() && approvals.empty() && spent.empty(); }
    // Removes the files moved, and those that only said nothing was sent, then the directory
    // flushed. Only once the move has committed.
    void removeMoved(const std::filesystem::path& directory) const;

    std::vector<Attempt> attempts;
    std::vector<Approval> approvals;
    std::vector<std::filesystem::path> spent;                            // removed once moved
    std::vector<std::pair<std::filesystem::path, std::string>> damaged;  // file, why: left
    std::vector<int> locks;                                              // held until the value goes

private:
    void close();
};

// Whether the file name is one of the earlier forms' (an id or key of 32 hex digits and a suffix).
bool isEarlierFormName(std::string_view name);

}  // namespace veltrane::internal
