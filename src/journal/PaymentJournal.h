#pragma once

#include <memory>
#include <optional>

#include "journal/Journal.h"
#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

// The journal in the payments: each authorization of the coordinator and the page controllers is
// journaled while in flight, and recovery settles what a dead process left behind.
namespace veltrane::internal {

// The journal's part in one authorization: the entry made durable before the authorization is
// sent, removed once its outcome has been delivered. Dropped without settle(), it leaves the entry
// for recovery. Move-only; use from one thread at a time.
class PaymentInFlight {
public:
    // Holds nothing: settle() does nothing.
    PaymentInFlight() = default;

    // Journals `request` in journalDirectory(), timed by Veltrane's default clock. With the journal
    // off it holds nothing. When the entry cannot be made durable, refusal() is the record to
    // deliver instead (codes::kJournalUnavailable): the authorization must not be sent.
    static PaymentInFlight begin(const VeltraneParams& request);

    // Null when the authorization may be sent.
    [[nodiscard]] const std::shared_ptr<VeltraneReturnArgs>& refusal() const { return refusal_; }

    // The outcome has been delivered: the entry is removed durably. Does nothing the second time.
    void settle();

private:
    std::optional<JournalHold> hold_;
    std::shared_ptr<VeltraneReturnArgs> refusal_;
};

// For every entry in journalDirectory() that no one else holds: queries the order, reverses it
// when it is authorized, and hands `delegate` one RecoveredPayment ("07" when reversed, else the
// query's record; codes::kJournalEntryDamaged for an entry that cannot be read, which stays). An
// entry is removed once its outcome is settled: reversed, or the gateway answered the query with
// an order that is not authorized. When the gateway could not be asked, or the reversal was not
// accepted, the entry stays for the next recovery. Blocks for the exchanges.
void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate);

}  // namespace veltrane::internal
