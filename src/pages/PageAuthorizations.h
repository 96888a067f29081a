#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/KeyValue.h"
#include "journal/PaymentJournal.h"
#include "pages/PageDeadline.h"
#include "pages/PageFlow.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Outcome.h"
#include "veltrane/Veltrane.h"
#include "veltrane/platform/URL.h"
#include "veltrane/platform/web.h"

namespace veltrane::internal {

// One page's flow and its authorization, journaled until its outcome has been delivered. Only the
// page the controller loaded speaks for the customer, and only once: a page message is acted on
// only from the main frame of that page while it is shown, and only before the page's one
// authorization starts; every other message is dropped with a console line. Only the gateway's
// return page of this payment settles it (whyNotPaymentsReturnPage), read within
// returnPageDeadline(). The page's end is told once to the page-end notice.
class PageAuthorizations {
public:
    // What the controller does at each step, on the main thread.
    struct Steps {
        // Hands a record to the app and ends the flow (with deliver): the journal's refusal, a
        // return page that did not answer in time, a payment the app cancelled at the gateway's pages.
        std::function<void(std::shared_ptr<VeltraneReturnArgs>)> deliver;
        // The authorization's reply: the redirect to follow, or the record to deliver.
        std::function<void(const VeltraneReturnArgs&)> authorized;
        // A page message, handled now.
        std::function<void(const web::ScriptMessage&)> receive;
        // The return page's result text, to make the record of and deliver.
        std::function<void(const std::string&)> returned;
        // The return page gave no text: the flow has ended without a record; the page goes.
        std::function<void()> unread;
    };

    explicit PageAuthorizations(Steps steps) : steps_(std::move(steps)) {}
    // A page that ends with its controller (dismissed by the app, its window closed) is closed
    // (close()) and tells its end now.
    ~PageAuthorizations();
    PageAuthorizations(const PageAuthorizations&) = delete;
    PageAuthorizations& operator=(const PageAuthorizations&) = delete;

    // A page message from `from`, the user content controller of `shown`, the controller's web view
    // (none when it has none): received now when the page may still speak, dropped otherwise.
    void message(const web::WebView* shown, const web::UserContentController& from,
                 const web::ScriptMessage& message);
    // Whether a payment is under way: authorizing, or on the gateway's pages.
    [[nodiscard]] bool paymentUnderWay() const;
    // The controller loads a new page: it may speak, and its end will be told. Call only when no
    // payment is under way; an earlier page that has not ended is closed (close()) and told.
    void newPage();
    // The reply sent `webView` on to `redirect`, the gateway's page of the payment whose check token
    // is `checkToken`.
    void followGateway(const web::WebView& webView, const web::URL& redirect, std::string checkToken);
    // Whether the navigation that `webView` finished is the return page to read now: "returnURL.jsp"
    // in its address's path, of the web view that followed the gateway, and this payment's
    // (whyNotPaymentsReturnPage). A console line says why a page with the marker is not read; the
    // flow then goes on as for a page the customer has not finished.
    bool readsReturnPage(const web::WebView& webView);
    // Evaluates returnRST() in `webView` (the one readsReturnPage accepted) and hands its text to
    // Steps::returned, or ends the flow with Steps::unread when it gives none. Past
    // returnPageDeadline() the flow ends with codes::kReturnPageTimedOut and a late answer is
    // dropped. `owner` (the controller) is held for each of these calls; nothing happens once it
    // has gone.
    void readReturnPage(web::WebView& webView, std::weak_ptr<void> owner);
    // A controller's web view finished a navigation: its console lines, then readReturnPage when
    // readsReturnPage accepts it.
    void pageFinished(web::WebView& webView, std::weak_ptr<void> owner);
    // The page ended without a record (closed by the customer, hidden or dismissed by the app):
    // every later message is dropped, and its end is Outcome::cancelled when no payment was under
    // way, Outcome::unknown when one was. A payment on the gateway's pages lets go of its journal
    // entry, which stays for recovery (AppCoordinator::recoverPayments may take it at once).
    void close();
    // The web process of `webView`, the controller's web view, is gone. When it showed this flow's
    // page (on the gateway's pages: the web view that followed them) and no authorization is under way, the
    // page is closed (close()) and true returned: the controller takes it away. An authorization's reply
    // still ends its flow.
    bool webProcessGone(const web::WebView& webView);
    // Calls the page-end notice with how the page ended (deliver, close), once per page; nothing
    // before it has ended. The controller calls it once the page is off screen.
    void tellEnd();

    // Authorizes `request` with `client`. With an `owner` (the controller, shared) it runs off the
    // main thread: the journal and the exchange on a worker, and `owner` is kept until the reply has
    // been handled and the messages held meanwhile have been received. Without one it blocks. Either
    // way, when the journal entry cannot be made durable nothing is sent and the refusal is
    // delivered.
    void start(std::unique_ptr<Veltrane> client, VeltraneParams request, std::shared_ptr<void> owner);

    // Hands `record` to the app with `handOver`, journaled around it (PaymentInFlight::deliver) as
    // the outcome of its own attempt: while a reply is handled, that reply's; otherwise (the return
    // page) the attempt that went on to the gateway's pages. An attempt superseded before its
    // outcome came keeps its entry for recovery. The flow ends; its end is the record's outcome.
    void deliver(const std::shared_ptr<VeltraneReturnArgs>& record, const std::function<void()>& handOver);

    // Reads a page's data message into a request with `table`, each item split by a fresh client's
    // getKeyVal and handed to `onItem`, and starts its authorization with that client (start).
    void authorizeMessage(std::string_view body, FieldTable<VeltraneParams> table,
                          std::shared_ptr<void> owner,
                          const std::function<void(const KeyValue&)>& onItem = {});
    // Stops waiting for the payment under way: an authorization off the main thread is cancelled
    // (AsyncOperation::cancel: recovered as after a timeout); a payment on the gateway's pages ends
    // with codes::kReturnPageTimedOut through Steps::deliver, its entry kept. Nothing otherwise.
    void cancel();

    // The notice of the page's end, called once per page with how it ended.
    void setPageEnded(PageEnded pageEnded) { pageEnded_ = std::move(pageEnded); }

private:
    enum class Stage { showingPage, authorizing, followingGateway, readingResult, ended };

    // The attempt's reply (or its journal's refusal), handled on the main thread.
    void replied(const std::shared_ptr<VeltraneReturnArgs>& reply);
    // Ends the payment on the gateway's pages as unknown (codes::kReturnPageTimedOut).
    void giveUpReturnPage(const char* why);
    // The flow ends; the first end of a page is the one its notice tells.
    void ended(Outcome outcome);

    Steps steps_;
    Stage stage_ = Stage::showingPage;
    std::optional<AsyncOperation> running_;
    PaymentInFlight inFlight_;   // the attempt whose reply is awaited or handled
    PaymentInFlight challenge_;  // the attempt on the gateway's pages, settled by the return page
    bool answering_ = false;     // a reply is being handled
    std::optional<web::SecurityOrigin> endpoint_;  // of the merchant's authorization endpoint
    GatewayPages gateway_;                         // where the flow's return page may be
    std::weak_ptr<const ui::View> gatewayView_;    // the web view that followed the gateway
    PageDeadline deadline_;                        // of the returnRST() evaluation under way
    unsigned evaluation_ = 0;                      // counts them, so a late answer is known
    PageEnded pageEnded_;
    bool pageOpen_ = false;       // newPage() has been called
    std::optional<Outcome> end_;  // how the page ended, once it has
    bool endTold_ = false;
};

}  // namespace veltrane::internal
