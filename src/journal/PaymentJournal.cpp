#include "journal/PaymentJournal.h"

#include <string>
#include <utility>

#include "gateway/OrderRecovery.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

// Codes after which nothing is known of the order: the gateway was not reached or gave no answer.
bool gatewayAnswered(std::string_view retcode) {
    return !retcode.empty() && retcode != codes::kTimedOut && retcode != codes::kTransportFailed &&
           retcode != codes::kNoUsableAnswer;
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

// The query and the reversal carry the order only: the entry has no card data.
Recovery recover(const JournalEntry& entry) {
    console::print("recover order ->", entry.orderNo);
    VeltraneParams request;
    request.storeID = entry.storeID;
    request.orderNo = entry.orderNo;
    request.amount = entry.amount;
    request.currency = entry.currency;
    const auto client = makeClient();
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

}  // namespace

PaymentInFlight PaymentInFlight::begin(const VeltraneParams& request) {
    PaymentInFlight payment;
    const auto directory = journalDirectory();
    if (directory.empty()) {
        console::print("recovery journal off: the payment is not journaled");
        return payment;
    }
    std::string error;
    payment.hold_ = Journal(directory).write(journalEntryFor(request, Veltrane::defaultClock()()), &error);
    if (!payment.hold_) {
        // Unjournaled, a payment lost with the process would stay unknown: it is not sent.
        console::print("recovery journal not written, nothing sent:", error);
        payment.refusal_ = std::make_shared<VeltraneReturnArgs>();
        payment.refusal_->retcode = codes::kJournalUnavailable;
        payment.refusal_->resultCode = "recovery journal not written: " + error;
    }
    return payment;
}

void PaymentInFlight::settle() {
    if (!hold_) return;
    std::string error;
    if (!hold_->remove(&error)) console::print("journal entry not removed:", error);
    hold_.reset();
}

void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate) {
    const auto directory = journalDirectory();
    console::print("recover payments in", directory.string());
    if (directory.empty()) return;
    const Journal journal(directory);
    for (const auto& id : journal.ids()) {
        Journal::ClaimFailure failure{};
        auto claim = journal.claim(id, &failure);
        if (!claim) {
            if (failure == Journal::ClaimFailure::held) {
                console::print("journal entry in use elsewhere, not recovered now:", id);
            }
            continue;
        }
        Recovery recovery;
        if (claim->entry) {
            recovery = recover(*claim->entry);
        } else {
            console::print("journal entry damaged, left in place:",
                           claim->hold.file().string() + " (" + claim->damage + ")");
            recovery.record = std::make_shared<RecoveredPayment>();
            recovery.record->retcode = codes::kJournalEntryDamaged;
            recovery.record->resultCode = "journal entry damaged: " + claim->damage;
        }
        recovery.record->file = claim->hold.file();
        if (delegate) delegate->getProcessResult(recovery.record);
        std::string error;
        if (recovery.settled && !claim->hold.remove(&error))
            console::print("journal entry not removed:", error);
    }
}

}  // namespace veltrane::internal
