#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "veltrane/RecoveredPayment.h"
#include "veltrane/Result.h"

namespace veltrane::internal {

class JournalDatabase;

// One attempt held by this process: while the hold lives, no recovery (of this process or another)
// takes it. Released (destroyed) unsettled, it is left for recovery. Move-only.
class AttemptHold {
public:
    AttemptHold(AttemptHold&& other) noexcept;
    AttemptHold& operator=(AttemptHold&& other) noexcept;
    AttemptHold(const AttemptHold&) = delete;
    AttemptHold& operator=(const AttemptHold&) = delete;
    ~AttemptHold();

    [[nodiscard]] std::int64_t id() const { return id_; }
    // The database that keeps it.
    [[nodiscard]] std::filesystem::path file() const;

    // Commits `entry` (its answer) over the attempt, with a flush. Refused, with the reason, when
    // the attempt stays as it was.
    Result<> update(const JournalEntry& entry);
    // Removes the attempt and releases the hold. Without `flush` a crash may bring it back, which
    // only repeats what recovery does for it. Refused, with the reason, when it stays.
    Result<> remove(bool flush = true);
    // Turns the attempt, an approval that `entry` describes, into its order's approval, with no
    // flush: after a crash either the answered attempt or the approval says the same. Then releases
    // the hold. Refused, with the reason, when the attempt stays as it was.
    Result<> becomeApproval(const JournalEntry& entry);

private:
    friend class JournalDatabase;
    AttemptHold(std::shared_ptr<JournalDatabase> database, std::int64_t id);
    // Lets go of the attempt: gone when `settled`, else left for anyone's recovery.
    void release(bool settled = false);

    std::shared_ptr<JournalDatabase> database_;
    std::int64_t id_ = 0;
};

}  // namespace veltrane::internal
