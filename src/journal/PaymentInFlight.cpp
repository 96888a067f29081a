#include "journal/PaymentInFlight.h"

#include <string>
#include <utility>

#include "base/Text.h"
#include "gateway/OrderRecovery.h"
#include "journal/JournalDatabase.h"
#include "journal/JournalDirectory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {

bool outcomeUnknown(std::string_view retcode) {
    return retcode.empty() || retcode == codes::kTimedOut || retcode == codes::kTransportFailed ||
           retcode == codes::kNoUsableAnswer || retcode == codes::kChallengeNotShown ||
           retcode == codes::kReturnPageTimedOut;
}

bool orderApprovedBefore(const std::string& storeID, const std::string& orderNo) {
    const auto directory = journalDirectory();
    if (directory.empty()) return false;
    JournalFailure failure;
    const auto database = JournalDatabase::open(directory, &failure);
    const auto approved = database ? database->approved(storeID, orderNo, &failure) : std::nullopt;
    if (approved) return *approved;
    // Not known: the order is not reversed on a guess; its entry stays for recoverPayments().
    console::warn("recovery journal not read, the order is not reversed:", failure.reason);
    return true;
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
        console::warn("an order field is not UTF-8 text, nothing sent");
        refusal_ = std::make_shared<VeltraneReturnArgs>();
        refusal_->retcode = codes::kOrderFieldNotText;
        refusal_->resultCode =
            "the store ID, order number, amount, currency or transaction type is not UTF-8 text";
    }
    return refusal_;
}

void PaymentInFlight::write(const std::filesystem::path& directory) {
    JournalFailure failure;
    if (const auto database = JournalDatabase::open(directory, &failure))
        hold_ = database->write(entry_, &failure);
    if (hold_) return;
    // Unjournaled, a payment lost with the process would stay unknown: it is not sent.
    console::warn("recovery journal not written, nothing sent:", failure.reason);
    refusal_ = std::make_shared<VeltraneReturnArgs>();
    refusal_->retcode = codes::kJournalUnavailable;
    refusal_->resultCode = "recovery journal not written: " + failure.reason;
}

PaymentInFlight PaymentInFlight::begin(const VeltraneParams& request) {
    PaymentInFlight payment;
    std::filesystem::path directory;
    if (payment.prepare(request, directory) || directory.empty()) return payment;
    payment.write(directory);
    return payment;
}

PaymentInFlight::Authorized PaymentInFlight::authorize(
    const VeltraneParams& request, const std::function<std::shared_ptr<VeltraneReturnArgs>()>& authorize) {
    Authorized attempt{begin(request), nullptr};
    if (const auto& refusal = attempt.payment.refusal()) {
        attempt.reply = refusal;
        return attempt;
    }
    // A timeout's own recovery reverses no order whose approval the app may have seen.
    const ApprovalCheckScope check(&orderApprovedBefore);
    attempt.reply = authorize();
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
    if (const auto updated = hold_->update(entry_); !updated) {
        // The app has the approval all the same; an entry that says less would let a recovery
        // reverse it, so it goes.
        console::warn("journal entry not updated, removed instead:", updated.message());
        if (const auto removed = hold_->remove(); !removed)
            console::warn("journal entry not removed:", removed.message());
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
    handOver();
    if (!hold_) return;
    Result<> settled;
    if (approval) {
        settled = hold_->becomeApproval(entry_);
    } else if (outcomeUnknown(record->retcode)) {
        console::debug("outcome unknown, the journal entry stays for recoverPayments():", record->retcode);
    } else {
        // No flush: should the entry come back after a crash, recovery finds the order as settled.
        settled = hold_->remove(false);
    }
    if (!settled) console::warn("journal entry not settled:", settled.message());
    hold_.reset();
}

}  // namespace veltrane::internal
