#include "journal/PaymentJournal.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "gateway/OrderRecovery.h"
#include "http/SendGate.h"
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

bool isUtf8(const std::string& text) {
    return utf8WithReplacement(text) == text;
}

std::shared_ptr<RecoveredPayment> recordOf(const VeltraneReturnArgs& outcome, const JournalEntry& entry) {
    auto record = std::make_shared<RecoveredPayment>();
    static_cast<VeltraneReturnArgs&>(*record) = outcome;
    record->entry = entry;
    return record;
}

struct Recovery {
    std::shared_ptr<RecoveredPayment> record;
    bool settled = false;
};

// The query and the reversal carry the order only: the entry has no card data. `approvedBefore`:
// the app may have been told the order is approved, so it is never reversed.
Recovery recover(const JournalEntry& entry, bool approvedBefore) {
    console::debug("recover order ->", entry.orderNo);
    VeltraneParams request;
    request.storeID = entry.storeID;
    request.orderNo = entry.orderNo;
    request.amount = entry.amount;
    request.currency = entry.currency;
    const auto client = makeClient();
    if (approvedBefore) {
        console::print("order approved before, not reversed");
        request.transType = kTransTypeQuery;
        const auto status = client->query(request);
        auto record = recordOf(*status, entry);
        record->approvedBefore = true;
        return {std::move(record), gatewayAnswered(status->retcode)};
    }
    const auto recovery = queryThenReverse(*client, request);
    if (!recovery.reversal)
        return {recordOf(*recovery.status, entry), gatewayAnswered(recovery.status->retcode)};
    if (!recovery.reversed()) {
        // Still authorized: the entry stays, so the next recovery tries the reversal again.
        console::print("reversal not accepted, the journal entry stays:", recovery.reversal->retcode);
        return {recordOf(*recovery.status, entry), false};
    }
    auto record = recordOf(*recovery.reversal, entry);
    record->retcode = codes::kReversedAfterTimeout;
    return {std::move(record), true};
}

std::shared_ptr<RecoveredPayment> damagedRecord(const std::string& damage) {
    auto record = std::make_shared<RecoveredPayment>();
    record->retcode = codes::kJournalEntryDamaged;
    record->resultCode = "journal entry damaged: " + damage;
    return record;
}

// Markers of orders with no entry left: no older attempt of them can come back. Only when every
// entry could be read, since one that cannot might be an attempt of any order.
void removeSpentApprovals(const Journal& journal) {
    std::set<OrderKey> remaining;
    for (const auto& id : journal.ids()) {
        const auto entry = journal.peek(id);
        if (!entry) return;
        remaining.insert(orderOf(*entry));
    }
    for (const auto& approval : journal.approvals()) {
        if (!remaining.contains(orderOf(approval))) journal.removeApproval(approval);
    }
}

}  // namespace

bool outcomeUnknown(std::string_view retcode) {
    return retcode.empty() || retcode == codes::kTimedOut || retcode == codes::kTransportFailed ||
           retcode == codes::kNoUsableAnswer || retcode == codes::kChallengeNotShown ||
           retcode == codes::kReturnPageTimedOut;
}

// The entry of `request`, or the record that refuses it: none when the journal is off.
std::shared_ptr<VeltraneReturnArgs> PaymentInFlight::prepare(const VeltraneParams& request,
                                                             std::filesystem::path& directory) {
    directory = journalDirectory();
    if (directory.empty()) {
        console::debug("recovery journal off: the payment is not journaled");
        return nullptr;
    }
    entry_ = journalEntryFor(request, Veltrane::defaultClock()());
    if (!isUtf8(entry_.storeID) || !isUtf8(entry_.orderNo) || !isUtf8(entry_.amount) ||
        !isUtf8(entry_.currency) || !isUtf8(entry_.transType)) {
        console::print("an order field is not UTF-8 text, nothing sent");
        refusal_ = std::make_shared<VeltraneReturnArgs>();
        refusal_->retcode = codes::kOrderFieldNotText;
        refusal_->resultCode =
            "the store ID, order number, amount, currency or transaction type is not UTF-8 text";
    }
    return refusal_;
}

void PaymentInFlight::written(std::optional<JournalHold> hold, const std::string& error) {
    hold_ = std::move(hold);
    if (hold_) return;
    // Unjournaled, a payment lost with the process would stay unknown: it is not sent.
    console::print("recovery journal not written, nothing sent:", error);
    refusal_ = std::make_shared<VeltraneReturnArgs>();
    refusal_->retcode = codes::kJournalUnavailable;
    refusal_->resultCode = "recovery journal not written: " + error;
}

PaymentInFlight PaymentInFlight::begin(const VeltraneParams& request) {
    PaymentInFlight payment;
    std::filesystem::path directory;
    if (payment.prepare(request, directory) || directory.empty()) return payment;
    std::string error;
    auto hold = Journal(directory).write(payment.entry_, &error);
    payment.written(std::move(hold), error);
    return payment;
}

PaymentInFlight::Authorized PaymentInFlight::authorize(
    const VeltraneParams& request, const std::function<std::shared_ptr<VeltraneReturnArgs>()>& authorize) {
    Authorized attempt;
    PaymentInFlight& payment = attempt.payment;
    std::filesystem::path directory;
    if (const auto refusal = payment.prepare(request, directory)) return {std::move(payment), refusal};
    if (directory.empty()) return {std::move(payment), authorize()};

    // Written on this thread and on its way to the disk while the client is made and the
    // connection opened; the flush is waited for when the request is about to leave. A hand-off to
    // another thread costs more than the little there is to overlap.
    std::string error;
    auto hold = Journal(directory).write(payment.entry_, &error, false);
    std::optional<bool> durableNow;
    const auto durable = [&] {
        if (!durableNow) durableNow = hold && hold->makeDurable(&error);
        if (!*durableNow && hold) {
            hold->remove(nullptr, false);  // maybe on the disk, never sent
            hold.reset();
        }
        return *durableNow;
    };
    {
        const SendGateScope gate(durable);
        attempt.reply = authorize();
    }
    durable();  // also when the exchange never reached its connection
    payment.written(std::move(hold), error);
    if (payment.refusal_) attempt.reply = payment.refusal_;
    return attempt;
}

bool PaymentInFlight::awaitsAnswer(const std::shared_ptr<VeltraneReturnArgs>& record) const {
    return hold_ && record && !answered_ && record->retcode == codes::kSuccess;
}

bool PaymentInFlight::recordAnswer(const std::shared_ptr<VeltraneReturnArgs>& record) {
    if (!awaitsAnswer(record)) return false;
    answered_ = true;
    entry_.state = JournalState::answered;
    entry_.retcode = record->retcode;
    if (std::string error; !hold_->update(entry_, &error)) {
        // The app has the approval all the same; an entry that says less would let a recovery
        // reverse it, so it goes.
        console::print("journal entry not updated, removed instead:", error);
        if (!hold_->remove(&error)) console::print("journal entry not removed:", error);
        hold_.reset();
    }
    return true;
}

void PaymentInFlight::deliver(const std::shared_ptr<VeltraneReturnArgs>& record,
                              const std::function<void()>& handOver) {
    if (!hold_ || !record) {
        handOver();
        return;
    }
    const bool approval = record->retcode == codes::kSuccess;
    recordAnswer(record);
    std::string error;
    handOver();
    if (!hold_) return;
    bool settled = true;
    if (approval) {
        settled = hold_->becomeApproval(entry_, &error);
    } else if (outcomeUnknown(record->retcode)) {
        console::debug("outcome unknown, the journal entry stays for recoverPayments():", record->retcode);
    } else {
        // No flush: should the entry come back after a crash, recovery finds the order as settled.
        settled = hold_->remove(&error, false);
    }
    if (!settled) console::print("journal entry not settled:", error);
    hold_.reset();
}

void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate) {
    const auto directory = journalDirectory();
    console::debug("recover payments in", directory.string());
    if (directory.empty()) return;
    const Journal journal(directory);
    // A file the journal does not know may be an entry someone renamed or copied: a payment in
    // flight that nobody would settle. The app hears of it, and a person decides.
    for (const auto& file : journal.strangers()) {
        console::print("journal file of an unexpected name, left in place:", file.string());
        auto record = std::make_shared<RecoveredPayment>();
        record->retcode = codes::kJournalEntryDamaged;
        record->resultCode = "journal file of an unexpected name";
        record->file = file;
        if (delegate) delegate->getProcessResult(record);
    }

    // Every entry taken first: what the others say about an order decides how each is settled.
    std::vector<Journal::Claim> claims;
    std::set<OrderKey> inFlightElsewhere;
    std::set<OrderKey> answeredApprovals;
    for (const auto& id : journal.ids()) {
        Journal::ClaimFailure failure{};
        auto claim = journal.claim(id, &failure);
        if (!claim) {
            if (failure == Journal::ClaimFailure::held) {
                console::debug("journal entry in use elsewhere, not recovered now:", id);
                if (const auto entry = journal.peek(id)) inFlightElsewhere.insert(orderOf(*entry));
            } else if (failure == Journal::ClaimFailure::readOnly) {
                console::print("journal entry cannot be taken, its directory is read-only:", id);
            }
            continue;
        }
        if (claim->entry && approvalAnswered(*claim->entry)) answeredApprovals.insert(orderOf(*claim->entry));
        claims.push_back(std::move(*claim));
    }

    for (auto& claim : claims) {
        auto hold = std::move(claim.hold);
        if (!claim.entry) {
            console::print("journal entry damaged, left in place:",
                           hold.file().string() + " (" + claim.damage + ")");
            auto record = damagedRecord(claim.damage);
            record->file = hold.file();
            if (delegate) delegate->getProcessResult(record);
            continue;
        }
        const JournalEntry& entry = *claim.entry;
        if (inFlightElsewhere.contains(orderOf(entry))) {
            // That attempt may yet be approved: reversing the order now could undo it.
            console::print("an attempt of this order is in flight elsewhere, not recovered now:",
                           hold.file().string());
            continue;
        }
        const bool approvedBefore = approvalAnswered(entry) || answeredApprovals.contains(orderOf(entry)) ||
                                    journal.approved(entry.storeID, entry.orderNo);
        auto recovery = recover(entry, approvedBefore);
        recovery.record->file = hold.file();
        if (delegate) delegate->getProcessResult(recovery.record);
        if (!recovery.settled) continue;
        std::string error;
        const bool settled =
            approvalAnswered(entry) ? hold.becomeApproval(entry, &error) : hold.remove(&error);
        if (!settled) console::print("journal entry not removed:", error);
    }
    removeSpentApprovals(journal);
}

}  // namespace veltrane::internal
