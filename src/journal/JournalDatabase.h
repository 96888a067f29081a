#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/EarlierForms.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/Result.h"

// The recovery journal. What it holds to: for every order, the gateway's final state agrees with
// the last outcome the app was given; no authorization stands that the app was not told about unless
// a journal entry for it remains; no order is reversed after the app may have been told it was
// approved.
//
// One SQLite database per journal directory ("journal.sqlite3", mode 600, WAL, synchronous=FULL),
// shared by every process of the app through SQLite's locking; in a process, opened once per
// directory, its connections shared by the threads one transaction at a time, and a child of fork()
// opens its own. Table `attempts`: one row per authorization attempt, committed before its request
// is sent, then answered with the retcode handed to the app (an approval is committed before the
// app can see it); removed once its outcome is settled. Table `approvals`: an order whose approval
// the app may have seen, with when; an approved attempt becomes its order's row, which tells every
// other attempt's recovery that the order must not be reversed, and is kept for kApprovalRetention.
// Neither holds card data.
//
// Who pays or recovers an attempt: each process holds an owner lock, "owner-<id>.lock" in the
// directory, flock(2)-ed for as long as it lives, and names it in the attempts it takes. An attempt
// whose owner's lock is held is left to that owner; one whose owner is gone (its lock free, or no
// file) may be taken by anyone. One descriptor per process, not per attempt; a lock dies with its
// process, so a crash never leaves an attempt that nobody may take.
namespace veltrane::internal {

// Why the journal could not do what was asked.
struct JournalFailure {
    enum class Kind {
        unavailable,  // cannot be written now: a full disk, a read-only one, no directory
        damaged,      // the database does not read back: nothing in it can be trusted
        descriptors,  // the process has run out of file descriptors
    };
    Kind kind = Kind::unavailable;
    std::string reason;  // SQLite's or the system's words, with the path
};

class AttemptHold;

// An attempt as kept.
struct StoredAttempt {
    std::int64_t id = 0;
    JournalEntry entry;
};

// An order's approval as kept.
struct StoredApproval {
    std::string storeID;
    std::string orderNo;
    std::chrono::sys_seconds approvedAt{};
    friend bool operator==(const StoredApproval&, const StoredApproval&) = default;
};

class JournalDatabase : public std::enable_shared_from_this<JournalDatabase> {
public:
    static constexpr std::string_view kFileName = "journal.sqlite3";
    // How long an order's approval is kept: longer than a gateway accepts an order number again
    // (and so than a later attempt of it could still be recovered).
    static constexpr std::chrono::days kApprovalRetention{180};

    // The database of `directory`, shared by this process's payments and recoveries: made on first
    // use (the directory too, mode 700), the earlier forms' files moved into it once. None, with
    // why in `failure`, when the directory is no directory, the database no regular file, or it
    // cannot be opened or read.
    static std::shared_ptr<JournalDatabase> open(const std::filesystem::path& directory,
                                                 JournalFailure* failure);

    JournalDatabase(const JournalDatabase&) = delete;
    JournalDatabase& operator=(const JournalDatabase&) = delete;
    ~JournalDatabase();

    [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
    [[nodiscard]] const std::filesystem::path& file() const { return file_; }
    // False in a child of fork(): then none of its connections may be used.
    [[nodiscard]] bool openedHere() const { return process_ == ::getpid(); }

    // Commits `entry` as a sent attempt held by this process (one flush). None, with why in
    // `failure`, when it cannot: then nothing of it is kept.
    std::optional<AttemptHold> write(const JournalEntry& entry, JournalFailure* failure);

    // Whether an attempt of the order was settled as approved, or answered approved (the app may
    // have seen it). None when the database cannot be read.
    std::optional<bool> approved(const std::string& storeID, const std::string& orderNo,
                                 JournalFailure* failure = nullptr);

    // What a recovery takes: every attempt no live owner holds, now held by this process, and the
    // attempts that others (or payments of this process) hold.
    struct Claims {
        std::vector<std::pair<AttemptHold, JournalEntry>> claimed;
        std::vector<JournalEntry> heldElsewhere;
    };
    std::optional<Claims> claim(JournalFailure* failure);

    // Whether the database reads back whole (SQLite's quick check): none when it does; its reason
    // when not.
    std::optional<JournalFailure> damage();
    // The earlier forms' files of the directory that could not be read, left in place, and the
    // files of names the journal does not know (a renamed or copied one may be an entry).
    [[nodiscard]] std::vector<std::pair<std::filesystem::path, std::string>> unreadFiles();

    // Once a recovery is done: the pages its settling freed given back to the file system, the
    // locks of owners that are gone removed.
    void tidy();

    // What is kept, for tests and tools.
    std::vector<StoredAttempt> attempts(JournalFailure* failure = nullptr);
    std::vector<StoredApproval> approvals(JournalFailure* failure = nullptr);
    // Removes approvals made before `cutoff` of orders with no attempt left: one indexed
    // statement. Payments run it as they keep an approval, with now - kApprovalRetention.
    bool pruneApprovals(std::chrono::sys_seconds cutoff, JournalFailure* failure = nullptr);

    // The statements' work so far: virtual machine steps, and steps of full scans (none on a
    // payment's path, whatever the size of the tables).
    struct Work {
        std::int64_t steps = 0;
        std::int64_t fullScanSteps = 0;
    };
    [[nodiscard]] Work work() const { return {steps_.load(), fullScanSteps_.load()}; }

private:
    friend class AttemptHold;
    class Connection;
    class Lease;
    struct Owner;

    JournalDatabase(std::filesystem::path directory, std::filesystem::path file);

    std::optional<Lease> lease(JournalFailure* failure);
    void giveBack(std::unique_ptr<Connection> connection);
    // This process's owner lock; made on first use (and again in a child of fork()).
    std::optional<std::string> owner(JournalFailure* failure);
    bool migrate(JournalFailure* failure);

    // For AttemptHold.
    Result<> answer(std::int64_t id, const JournalEntry& entry);
    Result<> remove(std::int64_t id, bool flush);
    Result<> keepApproval(std::int64_t id, const JournalEntry& entry);
    void release(std::int64_t id, bool settled);

    std::filesystem::path directory_;
    std::filesystem::path file_;
    pid_t process_;  // that opened it
    std::mutex mutex_;
    std::mutex writing_;  // held for each write transaction of this process
    std::vector<std::unique_ptr<Connection>> idle_;
    std::set<std::int64_t> held_;  // attempts this process holds now
    std::unique_ptr<Owner> owner_;
    std::vector<std::pair<std::filesystem::path, std::string>> unmoved_;  // earlier forms left
    std::atomic<std::int64_t> steps_{0};
    std::atomic<std::int64_t> fullScanSteps_{0};
};

}  // namespace veltrane::internal
