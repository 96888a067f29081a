#pragma once

#include <functional>
#include <memory>

#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/RecoveredPayment.h"

// Recovery: settles what a dead process or an unknown outcome left in the journal.
namespace veltrane::internal {

// Receives one record of a recovery, and says whether the app has it: the entry is settled only
// once this has returned true.
using RecoveredRecord = std::function<bool(const std::shared_ptr<RecoveredPayment>& record)>;

// For every attempt in journalDirectory() that no one else holds, and whose order no attempt in
// flight elsewhere has, by its state:
// - an approval the app may have seen (answered "00"): never reversed; the order is queried and the
//   record is the query's, with approvedBefore set; the attempt becomes the order's approval;
// - anything else (sent, or a challenge never finished): the order is queried and, when authorized,
//   reversed ("07"), unless another attempt of the order was approved (kept, or answered): then the
//   query's record with approvedBefore set, and no reversal.
// `deliver` gets one RecoveredPayment per attempt, on the calling thread, as they are settled (up to
// kRecoveryThreads at once, on threads of the recovery's own); codes::kJournalEntryDamaged once for
// a database that does not read back (nothing is settled then) and for each file of the earlier
// forms or of an unknown name that the journal cannot read (left in place); codes::kJournalNotOpened
// when the journal cannot be opened now. An attempt is removed once settled; when the gateway could
// not be asked, or the reversal was not accepted, it stays for the next recovery. Approvals are
// kept (they are removed by age only). Once `stopped` says so, no further attempt is started; those
// left stay for the next recovery. Blocks for the exchanges; safe at any time, from any process: an
// attempt in use is never taken.
void recoverPayments(const RecoveredRecord& deliver, const std::function<bool()>& stopped = {});

// The same, each record handed to `delegate`.
void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate);

// Attempts settled at once by a recovery.
inline constexpr int kRecoveryThreads = 8;

}  // namespace veltrane::internal
