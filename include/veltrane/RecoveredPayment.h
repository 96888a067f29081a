#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "veltrane/OrderStatus.h"
#include "veltrane/export.h"

namespace veltrane {

// What the SDK has learnt of one authorization attempt.
enum class JournalState {
    sent,      // the request may have left: its outcome is unknown
    answered,  // `retcode` reached the app (or was about to): "00" is an approval the app may have seen
};

// One authorization attempt, as the recovery journal keeps it: the order, the time and what the SDK
// learnt, never a card number, expiry, security code or token.
struct VELTRANE_EXPORT JournalEntry {
    std::string storeID;
    std::string orderNo;
    std::string amount;
    std::string currency;
    std::string transType;            // of the authorization
    std::chrono::sys_seconds time{};  // when the entry was made (UTC)
    JournalState state = JournalState::sent;
    std::string retcode;      // the outcome handed to the app, once answered
    bool redirected = false;  // the attempt went on to the gateway's pages (a challenge)

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// What AppCoordinator::recoverPayments() hands the delegate for one journal entry: the outcome in
// the inherited fields, and the order it is about. Reach it with
// std::dynamic_pointer_cast<RecoveredPayment>(result). outcome() reads it as an order's state.
//
// Threads: a plain value, delivered on the thread that called recoverPayments.
// Ownership: shared, as every record.
// Errors: an entry that could not be read is codes::kJournalEntryDamaged with an empty `entry`.
// Kept names: the inherited fields and JournalEntry's storeID, orderNo, amount, currency,
// transType, retcode; RecoveredPayment, JournalEntry, JournalState and the rest are the SDK's own.
// Example (docs/integration.md):
//     if (const auto recovered = std::dynamic_pointer_cast<veltrane::RecoveredPayment>(result)) {
//         // recovered->entry.orderNo was in flight, or ended unknown; recovered->retcode says how.
//     }
class VELTRANE_EXPORT RecoveredPayment : public OrderStatusRecord {
public:
    // The order; empty for an entry that could not be read (codes::kJournalEntryDamaged).
    JournalEntry entry;
    // The journal's database in the journal directory; for a file that could not be read
    // (codes::kJournalEntryDamaged), that file.
    std::filesystem::path file;
    // The app may already have had this order's approval ("00", from this attempt or another one of
    // the same order): this record is the same sale again, to finish if it is not, never a second one.
    // The order was not reversed.
    bool approvedBefore = false;

    // A paid order that the app was never told of is reversed by the next recovery: not kept.
    [[nodiscard]] bool keepsPayment() const override { return approvedBefore; }
};

}  // namespace veltrane
