#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "journal/Journal.h"
#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

// The journal in the payments: each authorization attempt of the coordinator and the page
// controllers is journaled, its outcome settles its own entry only, and recovery settles what a dead
// process or an unknown outcome left behind (see journal/Journal.h for what they hold to).
namespace veltrane::internal {

// Whether `retcode` leaves an authorization's outcome unknown: it timed out and its recovery did
// not settle it, or the request may have left and no usable answer came.
bool outcomeUnknown(std::string_view retcode);

// The journal's part in one authorization attempt: the entry made durable before the attempt is
// sent, its answer before the app can see it, and its settling once the app has it. Dropped without
// deliver(), it leaves the entry for recovery. Move-only; use from one thread at a time.
class PaymentInFlight {
public:
    // Holds nothing: deliver() only hands the record over.
    PaymentInFlight() = default;

    // Journals `request` in journalDirectory(), timed by Veltrane's default clock. With the journal
    // off it holds nothing. When the entry cannot be made durable, refusal() is the record to
    // deliver instead (codes::kJournalUnavailable, or codes::kOrderFieldNotText for an order field
    // that is not UTF-8): the authorization must not be sent.
    static PaymentInFlight begin(const VeltraneParams& request);

    // An authorization attempt journaled as begin() does, with its entry written and on its way to
    // the disk while `authorize` makes its client and opens its connection: the request leaves only
    // once the entry is flushed (http::exchangeMaySend), so the attempt waits only for what the
    // flush takes beyond that. `reply` is authorize's record, or refusal() when the entry could not
    // be made durable (then nothing was sent).
    struct Authorized;
    static Authorized authorize(const VeltraneParams& request,
                                const std::function<std::shared_ptr<VeltraneReturnArgs>()>& authorize);

    // Null when the authorization may be sent.
    [[nodiscard]] const std::shared_ptr<VeltraneReturnArgs>& refusal() const { return refusal_; }

    // Whether it holds an entry that deliver() has yet to settle.
    [[nodiscard]] bool pending() const { return hold_.has_value(); }

    // The reply led to the gateway's pages; the outcome comes from the return page.
    void redirected() { entry_.redirected = true; }

    // Makes an approval durable as answered, as deliver() does first: a flush, on the calling
    // thread, so that the main thread need not wait for it. Nothing for any other record, when
    // holding nothing, or the second time. Whether it flushed.
    bool recordAnswer(const std::shared_ptr<VeltraneReturnArgs>& record);
    // Whether recordAnswer(record) would flush.
    [[nodiscard]] bool awaitsAnswer(const std::shared_ptr<VeltraneReturnArgs>& record) const;

    // Hands `record`, this attempt's outcome, to the app with `handOver`. An approval is made
    // durable as answered first, so that no recovery reverses what the app may have seen. Then the
    // entry is settled: an unknown outcome (outcomeUnknown) keeps it for recoverPayments(), an
    // approval becomes the order's approval marker, any other outcome removes it. The second time,
    // and when holding nothing, it only hands over.
    void deliver(const std::shared_ptr<VeltraneReturnArgs>& record, const std::function<void()>& handOver);

private:
    std::shared_ptr<VeltraneReturnArgs> prepare(const VeltraneParams& request,
                                                std::filesystem::path& directory);
    void written(std::optional<JournalHold> hold, const std::string& error);

    std::optional<JournalHold> hold_;
    JournalEntry entry_;
    std::shared_ptr<VeltraneReturnArgs> refusal_;
    bool answered_ = false;
};

struct PaymentInFlight::Authorized {
    PaymentInFlight payment;
    std::shared_ptr<VeltraneReturnArgs> reply;
};

// For every entry in journalDirectory() that no one else holds, and whose order no attempt in
// flight elsewhere has, by its state:
// - an approval the app may have seen (answered "00"): never reversed; the order is queried and the
//   record is the query's, with approvedBefore set; the entry becomes the order's approval marker;
// - anything else (sent, or a challenge never finished): the order is queried and, when authorized,
//   reversed ("07"), unless another attempt of the order was approved (its marker, or its answered
//   entry): then the query's record with approvedBefore set, and no reversal.
// `delegate` gets one RecoveredPayment per entry (codes::kJournalEntryDamaged for an entry that
// cannot be read, which stays). An entry is removed once settled; when the gateway could not be
// asked, or the reversal was not accepted, it stays for the next recovery. Approval markers of
// orders with no entry left are removed. Blocks for the exchanges; safe at any time, from any
// process: an entry in use is never taken.
void recoverPayments(const std::shared_ptr<ProcessResultDelegate>& delegate);

}  // namespace veltrane::internal
