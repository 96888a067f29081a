#pragma once

#include <filesystem>
#include <memory>

#include "veltrane/AsyncOperation.h"
#include "veltrane/Outcome.h"
#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {

// The merchant app's entry object: create one, set `delegate`, call one operation per payment step.
//
// Threads: a coordinator is not thread-safe; use it from one thread at a time. show() runs on the
// main thread (it presents the page). The blocking direct operations run on the calling thread and
// call `delegate` there; the non-blocking ones may be called from any thread and call `delegate` on
// the main thread. Page results reach delegate2 on the main thread.
// Ownership: the app owns the coordinator, which holds `delegate` and `returnArgs` strongly. The
// page show() presents is held by the controller it stands over, so it may outlive the
// coordinator; a non-blocking operation holds the delegate set at its call until it delivers.
// Errors: nothing throws; every failure is a record with its `retcode` (docs/codes.md), handed to
// `delegate` (a page's own result to delegate2).
// Kept names: AppCoordinator, delegate, returnArgs, show, payWithTrxToken, query, payWithApplePay,
// getResut, getTopController, retrieveVeltraneResult, userContentController. The SDK's own: the
// *Async forms, authorizesOffMainThread, recoverPayments, journalDirectory, setJournalDirectory.
// Example (docs/integration.md):
//     veltrane::AppCoordinator coordinator;
//     coordinator.delegate = checkout;  // the app's ProcessResultDelegate
//     coordinator.show(order);          // the hosted payment page, over the top-most controller
class VELTRANE_EXPORT AppCoordinator : public web::ScriptMessageHandler {
public:
    AppCoordinator();
    ~AppCoordinator() override;

    // Receives the results of this coordinator's direct operations, a failed page check, and the
    // blank notice of a page launch; copied into delegate2 by each launch whose check passes.
    std::shared_ptr<ProcessResultDelegate> delegate;
    // A record only the app writes; getResut() reads it back.
    std::shared_ptr<VeltraneReturnArgs> returnArgs;

    // Whether the hosted page that show() launches authorizes off the main thread
    // (ViewController::setAuthorizesOffMainThread): the window stays live during the exchange.
    // Off by default, as the page has always done.
    bool authorizesOffMainThread = false;

    // The notice of the end of each page that show() presents (see PageEnded): called once per
    // page on the main thread, after the page is off screen, however it ended: with the outcome of
    // the record delegate2 got (approved, declined, unknown, ...), Outcome::cancelled when the
    // customer closed the page (or the app dismissed it) before paying, Outcome::unknown when it
    // went without a record while its payment was under way (its journal entry stays for
    // recoverPayments). None by default; read by each show() when it presents a page.
    PageEnded pageEnded;

    // Direct operations: each runs its gateway operation on a fresh client, blocking the calling
    // thread for the exchange, then hands the record to `delegate` (when set) on that thread.
    // The two payments are journaled (see recoverPayments): when their journal entry cannot be
    // made durable, `delegate` gets codes::kJournalUnavailable (codes::kOrderFieldNotText for an
    // order field that is not UTF-8 text) and nothing is sent.
    void payWithTrxToken(VeltraneParams& veltraneParams);
    void query(VeltraneParams& veltraneParams);
    void payWithApplePay(VeltraneParams& veltraneParams);

    // The direct operations without blocking. Each prints its line on the calling thread, returns,
    // makes its fresh client and runs the gateway operation on a thread of the SDK's own with a
    // copy of the request, and hands the record to the `delegate` that was set at the call (held
    // until then; none drops the record) on the main thread, exactly once: the same record and
    // console lines as the blocking form. The handle cancels the exchange: a cancelled payment is
    // recovered as after a timeout (see AsyncOperation.h). The coordinator may go before the record
    // comes. Call from any thread.
    AsyncOperation payWithTrxTokenAsync(VeltraneParams veltraneParams);
    AsyncOperation queryAsync(VeltraneParams veltraneParams);
    AsyncOperation payWithApplePayAsync(VeltraneParams veltraneParams);

    // Settles the authorizations whose outcome the app was not given, or was given as unknown: the
    // process died (killed, crashed, lost its power) before delivering it, or the payment ended
    // with "TO", "04" or "05" after its request may have left. The recovery journal keeps one entry
    // per authorization attempt of the coordinator, the page controllers and authAsync /
    // payWithTrxTokenAsync, with what the SDK learnt of it. Call it at start-up, and after any
    // unknown outcome before charging the customer again; any time is safe: an entry still in use
    // by a payment (of this process or another) is left to it. For each entry it queries the order
    // (transType "7"); an order the app may have been told was approved (an answered "00", from this
    // attempt or another of the order) is never reversed: its record is the query's, with
    // RecoveredPayment::approvedBefore set, the same sale again. Otherwise an authorized order is
    // reversed (transType "9") and its record is "07"; neither request carries card data.
    // `delegate` gets one RecoveredPayment per entry, on the calling thread before this returns; the
    // query's record when the order is not authorized, codes::kJournalEntryDamaged for an entry that
    // cannot be read (left in place). An entry is removed once settled; when the gateway could not
    // be asked, or refused the reversal, it stays for the next call. Blocks for the exchanges.
    void recoverPayments();
    // The same without blocking, the app's start-up call: returns at once; the same records go to
    // the `delegate` set at the call (held until the recovery ends; none drops them) on the main
    // thread, each entry settled only once its record has been handed over. cancel() on the handle
    // starts no further entry (those left stay for the next recovery; the exchanges under way
    // finish and their records still come); isDelivered() once the recovery has ended. The
    // coordinator may go before it ends. Call from any thread.
    AsyncOperation recoverPaymentsAsync();

    // The recovery journal's directory, for the whole process: by default
    // $XDG_DATA_HOME/veltrane, or ~/.local/share/veltrane (made with mode 700 when missing; its
    // files are mode 600). An empty path turns the journal off: payments are then not journaled.
    // setJournalDirectory returns the previous directory. Thread-safe; set it before payments.
    static std::filesystem::path journalDirectory();
    static std::filesystem::path setJournalDirectory(std::filesystem::path directory);

    // Hands a page result to delegate2 (the very record received); "delegate2 is null" when empty.
    void retrieveVeltraneResult(std::shared_ptr<VeltraneReturnArgs> vlrtn);
    [[nodiscard]] std::shared_ptr<VeltraneReturnArgs> getResut() const;

    // The coordinator is registered as no one's handler: messages are ignored.
    void userContentController(web::UserContentController& controller,
                               const web::ScriptMessage& message) override;

    // Launches the hosted payment page. Checks the order locally (no network); when the check
    // fails, hands `delegate` the check record and shows nothing. Otherwise presents the filled
    // page over the key window's top-most controller (nothing is presented without one), makes
    // `delegate` (none included) delegate2, and hands `delegate` a blank record before returning;
    // the page's own result comes later through delegate2. When the SDK's page template is missing
    // or not UTF-8, hands `delegate` codes::kPageTemplateUnavailable, shows nothing and leaves
    // delegate2 alone. Main thread only; `veltraneParams` is read, never written.
    void show(VeltraneParams& veltraneParams);

private:
    // The top-most controller of the key window, or none.
    [[nodiscard]] std::shared_ptr<ui::ViewController> getTopController() const;
};

}  // namespace veltrane
