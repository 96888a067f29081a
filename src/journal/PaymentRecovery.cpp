#include "journal/PaymentRecovery.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/OrderRecovery.h"
#include "journal/AttemptHold.h"
#include "journal/JournalDatabase.h"
#include "journal/JournalDirectory.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

constexpr std::string_view kTransTypeQuery = "7";

using OrderKey = std::pair<std::string, std::string>;

OrderKey orderOf(const JournalEntry& entry) {
    return {entry.storeID, entry.orderNo};
}

// Codes after which nothing is known of the order: the gateway was not reached or gave no answer.
bool gatewayAnswered(std::string_view retcode) {
    return !retcode.empty() && retcode != codes::kTimedOut && retcode != codes::kTransportFailed &&
           retcode != codes::kNoUsableAnswer;
}

// An attempt whose approval the app may have seen.
bool approvalAnswered(const JournalEntry& entry) {
    return entry.state == JournalState::answered && entry.retcode == codes::kSuccess;
}

std::shared_ptr<RecoveredPayment> recordOf(const VeltraneReturnArgs& outcome, const JournalEntry& entry) {
    auto record = std::make_shared<RecoveredPayment>();
    static_cast<VeltraneReturnArgs&>(*record) = outcome;
    record->entry = entry;
    return record;
}

std::shared_ptr<RecoveredPayment> unreadRecord(std::string_view code, std::string reason,
                                               std::filesystem::path file) {
    auto record = std::make_shared<RecoveredPayment>();
    record->retcode = code;
    record->resultCode = std::move(reason);
    record->file = std::move(file);
    return record;
}

// One attempt to settle, and what came of it.
struct Settling {
    AttemptHold hold;
    JournalEntry entry;
    bool approvedBefore = false;
    std::shared_ptr<RecoveredPayment> record;
    bool settled = false;
};

// The query and the reversal carry the order only: the entry has no card data. `approvedBefore`:
// the app may have been told the order is approved, so it is never reversed; `approvedNow` is
// asked again before a reversal, for an attempt of the order approved meanwhile.
void recover(Settling& settling, const ApprovalCheck& approvedNow) {
    const JournalEntry& entry = settling.entry;
    console::debug("recover order ->", entry.orderNo);
    VeltraneParams request;
    request.storeID = entry.storeID;
    request.orderNo = entry.orderNo;
    request.amount = entry.amount;
    request.currency = entry.currency;
    const auto client = makeClient();
    const auto approvedBefore = [&](const JournalEntry& of) {
        auto record = recordOf(*client->query(request), of);
        record->approvedBefore = true;
        settling.settled = gatewayAnswered(record->retcode);
        settling.record = std::move(record);
    };
    if (settling.approvedBefore) {
        console::print("order approved before, not reversed");
        request.transType = kTransTypeQuery;
        return approvedBefore(entry);
    }
    const auto recovery = queryThenReverse(*client, request, approvedNow);
    if (!recovery.reversal) {
        settling.record = recordOf(*recovery.status, entry);
        settling.record->approvedBefore = recovery.approvedBefore;
        settling.settled = gatewayAnswered(recovery.status->retcode);
        return;
    }
    if (!recovery.reversed()) {
        // Still authorized: the entry stays, so the next recovery tries the reversal again.
        console::warn("reversal not accepted, the journal entry stays:", recovery.reversal->retcode);
        settling.record = recordOf(*recovery.status, entry);
        return;
    }
    settling.record = recordOf(*recovery.reversal, entry);
    settling.record->retcode = codes::kReversedAfterTimeout;
    settling.settled = true;
}

// The attempts settled on up to kRecoveryThreads threads of the recovery's own, each handed to
// `finish` on the calling thread as it comes.
template <typename Finish>
void settleConcurrently(std::vector<Settling>& work, const ApprovalCheck& approvedNow,
                        const std::function<bool()>& stopped, Finish&& finish) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::size_t> done;
    std::size_t next = 0;
    std::size_t started = 0;
    const auto worker = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex);
                if (next == work.size() || (stopped && stopped())) return;
                index = next++;
                ++started;
            }
            try {
                recover(work[index], approvedNow);
            } catch (...) {
                work[index].record.reset();  // nothing learnt: the attempt stays
            }
            const std::lock_guard lock(mutex);
            done.push_back(index);
            ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(kRecoveryThreads), work.size());
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
    for (std::size_t finished = 0;; ++finished) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] {
            return !done.empty() || (finished == started && (next == work.size() || (stopped && stopped())));
        });
        if (done.empty()) break;
        const std::size_t index = done.front();
        done.pop_front();
        lock.unlock();
        finish(work[index]);
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace

void recoverPayments(const RecoveredRecord& deliver, const std::function<bool()>& stopped) {
    const auto directory = journalDirectory();
    console::debug("recover payments in", directory.string());
    // No directory: nothing was ever journaled there, and nothing is made.
    std::error_code missing;
    if (directory.empty() || !std::filesystem::exists(std::filesystem::symlink_status(directory, missing)))
        return;
    JournalFailure failure;
    const auto database = JournalDatabase::open(directory, &failure);
    const auto unopened = [&](const JournalFailure& why) {
        if (why.kind == JournalFailure::Kind::damaged) {
            // Nothing in it can be trusted: no order is settled on a guess.
            console::warn("journal database damaged, nothing recovered:", why.reason);
            deliver(unreadRecord(codes::kJournalEntryDamaged, why.reason,
                                 directory / JournalDatabase::kFileName));
        } else {
            console::warn("journal not opened, nothing recovered:", why.reason);
            deliver(
                unreadRecord(codes::kJournalNotOpened, why.reason, directory / JournalDatabase::kFileName));
        }
    };
    if (!database) return unopened(failure);
    if (const auto damage = database->damage()) return unopened(*damage);

    // A file the journal cannot read, or does not know, may be an entry: a payment that nobody would
    // settle. The app hears of it, and a person decides.
    for (auto& [file, why] : database->unreadFiles()) {
        console::warn("journal file cannot be read, left in place:", file.string() + " (" + why + ")");
        deliver(unreadRecord(codes::kJournalEntryDamaged, "journal entry damaged: " + why, file));
    }

    auto claims = database->claim(&failure);
    if (!claims) return unopened(failure);
    std::set<OrderKey> inFlightElsewhere;
    for (const auto& entry : claims->heldElsewhere) {
        console::debug("journal entry in use elsewhere, not recovered now:", entry.orderNo);
        inFlightElsewhere.insert(orderOf(entry));
    }
    std::set<OrderKey> answeredApprovals;
    for (const auto& [hold, entry] : claims->claimed) {
        if (approvalAnswered(entry)) answeredApprovals.insert(orderOf(entry));
    }
    std::vector<Settling> work;
    work.reserve(claims->claimed.size());
    for (auto& [hold, entry] : claims->claimed) {
        if (inFlightElsewhere.contains(orderOf(entry))) {
            // That attempt may yet be approved: reversing the order now could undo it.
            console::print("an attempt of this order is in flight elsewhere, not recovered now:",
                           entry.orderNo);
            continue;
        }
        const bool approvedBefore = approvalAnswered(entry) || answeredApprovals.contains(orderOf(entry)) ||
                                    database->approved(entry.storeID, entry.orderNo).value_or(true);
        work.push_back({std::move(hold), std::move(entry), approvedBefore, nullptr, false});
    }
    claims.reset();  // what is not settled is released

    const ApprovalCheck approvedNow = [&database](const std::string& storeID, const std::string& orderNo) {
        return database->approved(storeID, orderNo).value_or(true);
    };
    settleConcurrently(work, approvedNow, stopped, [&](Settling& settling) {
        if (!settling.record) return;
        settling.record->file = database->file();
        if (!deliver(settling.record) || !settling.settled) return;
        // No flush: should it come back after a crash, the next recovery finds the order settled.
        const auto settled = approvalAnswered(settling.entry) ? settling.hold.becomeApproval(settling.entry)
                                                              : settling.hold.remove(false);
        if (!settled) console::warn("journal entry not removed:", settled.message());
    });
    work.clear();
    database->tidy();
}

void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate) {
    recoverPayments([&delegate](const std::shared_ptr<RecoveredPayment>& record) {
        if (delegate) delegate->getProcessResult(record);
        return true;
    });
}

}  // namespace veltrane::internal
