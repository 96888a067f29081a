#pragma once

#include <memory>
#include <string>

#include "veltrane/Outcome.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace internal {
class PageAuthorizations;
}  // namespace internal

// The hosted payment page on screen: shows the filled page template in a web view, authorizes the
// card data the page posts, follows the gateway's redirect, reads the return page's result and
// hands it to the app through AppCoordinator::retrieveVeltraneResult, then dismisses itself.
//
// Make it with std::make_shared and present it modally; it lives until it dismisses itself. The
// page's "close" message dismisses it without a result. Only the page it loaded speaks for the
// customer, and once: a message is acted on only from the main frame of that page while it is
// shown, and only until its data message starts the one authorization (blocking the main thread
// for the exchange, unless the controller authorizes off the main thread); every other message
// (a foreign page, a frame, the gateway's pages, a second message) is dropped with a console line.
// Only the gateway's return page of this payment settles it: a page with "returnURL.jsp" in its
// address's path, reached from the gateway's redirect in this controller's web view, whose origin is
// the gateway's (the redirect address's, or the merchant's authorization endpoint's) and whose
// address carries the check token the flow redirected with. Any other page is not read, with a
// console line, and the flow waits on as for a page the customer has not finished. Its returnRST()
// is read once, and must answer within 20 s: past that the payment ends with
// codes::kReturnPageTimedOut (unknown) and the page is dismissed. What the page leaves open ends
// safely, each with a console line: a message that is not text is ignored; a return page that
// yields no text ends the flow without a result (dismissed as on "close"); a redirect address that
// forms no URL, one the web view refuses (web::allowsNavigation), or one without a check token ends
// it with codes::kChallengeNotShown (unknown: the order may wait at the gateway). Each
// authorization attempt is journaled until its own outcome has been delivered, and after that while
// the outcome is unknown (AppCoordinator::recoverPayments); a return page's record settles the
// attempt that went to the gateway's pages. When its journal entry cannot be made durable, nothing
// is sent and the app gets codes::kJournalUnavailable as the page's result. However the page ends
// (a record, "close", dismissed by the app, its window closed, its web process gone), the
// page-end notice (setPageEnded) is told once, after the page is off screen.
//
// Threads: main thread only, like the platform layer it stands on. Every callback, the reply's
// handling and the delivery run there; only the exchange of an authorization off the main thread
// runs on a thread of the SDK's own.
// Ownership: the controller it is presented over holds it until it dismisses itself; an
// authorization off the main thread keeps what it needs alive until its record is delivered.
// Errors: nothing throws; every end of the flow is a record for delegate2 (above), or no record
// with a console line.
// Kept names: ViewController, html, expiry, webView, the navigation and message callbacks,
// viewDidLoad, viewWillAppear, setupUI, setupNavBar, setupNavItem, backAction, forwardAction,
// backBarItem, forwardBarItem. The SDK's own: setHtml, setExpiry, setWebView,
// authorizesOffMainThread, setAuthorizesOffMainThread, cancelAuthorization.
// Example (docs/integration.md: AppCoordinator::show makes and presents it):
//     coordinator.show(order);  // presents a ViewController over the top-most controller
class VELTRANE_EXPORT ViewController : public ui::ViewController,
                                       public web::NavigationDelegate,
                                       public web::UIDelegate,
                                       public web::ScriptMessageHandler {
public:
    ViewController();
    ~ViewController() override;

    // Navigation and page-message callbacks of the web view.
    void didFailProvisionalNavigation(web::WebView& webView, const web::Error& error) override;
    void didStartProvisionalNavigation(web::WebView& webView) override;
    void didFinish(web::WebView& webView) override;
    // The page's web process is gone: the page ends (see setPageEnded) and is dismissed, unless its
    // authorization is under way, whose reply still ends it.
    void webContentProcessDidTerminate(web::WebView& webView) override;
    void userContentController(web::UserContentController& controller,
                               const web::ScriptMessage& message) override;

    // The filled page template; set before the controller is presented.
    virtual const std::string& html() const;
    virtual void setHtml(std::string html);
    // The card expiry of the page's data message, when it carried "expiration"; the return page's
    // record takes its Expiry from here.
    virtual const std::string& expiry() const;
    virtual void setExpiry(std::string expiry);

    // Whether a data message's authorization runs off the main thread. Off (the default): the main
    // thread waits for the exchange, as the page has always done. On: the exchange runs on a thread
    // of the SDK's own (authAsync) while the window stays live and the page shows its progress;
    // the reply is then handled on the main thread as a blocking one is (the same console lines,
    // record, redirect and delivery), and page messages that come meanwhile are dropped. The
    // controller keeps itself alive until the reply is handled.
    bool authorizesOffMainThread() const { return authorizesOffMainThread_; }
    void setAuthorizesOffMainThread(bool offMainThread) { authorizesOffMainThread_ = offMainThread; }
    // Stops waiting for the payment under way. An authorization running off the main thread is
    // cancelled: the exchange counts as timed out and is recovered (query, and reversal when the
    // order was authorized), and its reply ("07", "TO", or the gateway's when it came first) is
    // handled as any other. A payment on the gateway's pages ends with codes::kReturnPageTimedOut
    // (unknown, its journal entry kept for recovery) and the page is dismissed. Before a payment
    // starts, and after it ended, nothing.
    void cancelAuthorization();

    // The notice of this page's end (see PageEnded): called once on the main thread, after the
    // page is off screen, with the delivered record's outcome, Outcome::cancelled for a page
    // closed before its payment started ("close", dismissed by the app), or Outcome::unknown for
    // one that went without a record while its payment was under way. AppCoordinator::show sets it
    // from AppCoordinator::pageEnded. Set it before the controller is presented.
    void setPageEnded(PageEnded pageEnded);

    // Go forward (back) in the web view's history when there is an entry; otherwise nothing.
    virtual void forwardAction();
    virtual void backAction();

    // The web view, made on first read with this controller as "ToApp" handler and UI delegate.
    virtual const std::shared_ptr<web::WebView>& webView();
    virtual void setWebView(std::shared_ptr<web::WebView> webView);

    // "Forward" (right) and "Backward" (left) items of the navigation bar of a host that embeds
    // the controller in a navigation controller.
    const std::shared_ptr<ui::BarButtonItem>& forwardBarItem() const { return forwardBarItem_; }
    const std::shared_ptr<ui::BarButtonItem>& backBarItem() const { return backBarItem_; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void setupUI();
    void setupNavItem();
    void setupNavBar();

private:
    // A page message, handled now.
    void receive(const web::ScriptMessage& message);
    // The authorization's reply: the redirect to follow, or the record to deliver.
    void authorized(const VeltraneReturnArgs& reply);
    // The return page's result text: its record, delivered.
    void returned(const std::string& text);
    // Hands the page's result to the app, then leaves.
    void deliver(std::shared_ptr<VeltraneReturnArgs> record);
    // Dismisses the page, then tells its end.
    void leave();

    std::string html_;
    std::string expiry_;
    std::shared_ptr<web::WebView> webView_;
    std::shared_ptr<ui::BarButtonItem> forwardBarItem_;
    std::shared_ptr<ui::BarButtonItem> backBarItem_;
    bool authorizesOffMainThread_ = false;
    // The authorizations of the page's data messages, each journaled until its outcome is delivered.
    std::unique_ptr<internal::PageAuthorizations> authorizations_;
};

}  // namespace veltrane
