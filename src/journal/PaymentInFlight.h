#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "journal/AttemptHold.h"
#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

// The journal in the payments: each authorization attempt of the coordinator and the page
// controllers is journaled, and its outcome settles its own entry only (see
// journal/JournalDatabase.h for what the journal holds to).
namespace veltrane::internal {

// Whether `retcode` leaves an authorization's outcome unknown: it timed out and its recovery did
// not settle it, or the request may have left and no usable answer came.
bool outcomeUnknown(std::string_view retcode);

// Whether the app may have been told that the order was approved, by the journal of
// journalDirectory(): an approval kept, or an attempt answered "00". True when the journal cannot be
// read (an order is never reversed on a guess); false with the journal off.
bool orderApprovedBefore(const std::string& storeID, const std::string& orderNo);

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

    // An authorization attempt journaled as begin() does, then `authorize` run: its request leaves
    // only once the entry is committed. `reply` is authorize's record, or refusal() when the entry
    // could not be made durable (then nothing was sent). A timeout's own recovery inside
    // `authorize` reverses no order that orderApprovedBefore().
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
    // approval becomes the order's kept approval, any other outcome removes it. The second time,
    // and when holding nothing, it only hands over.
    void deliver(const std::shared_ptr<VeltraneReturnArgs>& record, const std::function<void()>& handOver);

private:
    std::shared_ptr<VeltraneReturnArgs> prepare(const VeltraneParams& request,
                                                std::filesystem::path& directory);
    void write(const std::filesystem::path& directory);

    std::optional<AttemptHold> hold_;
    JournalEntry entry_;
    std::shared_ptr<VeltraneReturnArgs> refusal_;
    bool answered_ = false;
};

struct PaymentInFlight::Authorized {
    PaymentInFlight payment;
    std::shared_ptr<VeltraneReturnArgs> reply;
};

}  // namespace veltrane::internal
