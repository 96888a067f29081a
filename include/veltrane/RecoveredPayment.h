#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane {

// One authorization that was in flight, as the recovery journal keeps it: the order and the time,
// never a card number, expiry, security code or token.
struct JournalEntry {
    std::string storeID;
    std::string orderNo;
    std::string amount;
    std::string currency;
    std::string transType;            // of the authorization
    std::chrono::sys_seconds time{};  // when the entry was made (UTC)

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// What AppCoordinator::recoverPayments() hands the delegate for one journal entry: the outcome in
// the inherited fields, and the order it is about. Reach it with
// std::dynamic_pointer_cast<RecoveredPayment>(result).
class RecoveredPayment : public VeltraneReturnArgs {
public:
    // The order; empty for an entry that could not be read (codes::kJournalEntryDamaged).
    JournalEntry entry;
    // The entry's file in the journal directory.
    std::filesystem::path file;
};

}  // namespace veltrane
