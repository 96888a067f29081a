#pragma once

#include <memory>

#include "veltrane/Outcome.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace internal {
class PageAuthorizations;
}  // namespace internal

// The host's receiver of the embedded payment page's results.
//
// Threads: called on the main thread. Ownership: the host's; the controller holds it strongly.
// Errors: every record, failures included, comes here. Kept names: all.
// Example: see VeltraneWebViewController below.
class VELTRANE_EXPORT VeltraneWebViewControllerDelegate {
public:
    virtual ~VeltraneWebViewControllerDelegate() = default;
    virtual void veltraneWebViewControllerResponse(
        std::shared_ptr<VeltraneReturnArgs> veltraneReturnArgs) = 0;
};

// The payment page for hosts that place the web view themselves. show() builds a web view
// (`mWebView`), fills the app's own page template ("demo.html" in the main bundle) with the request
// and loads it; the host adds `mWebView` to its own views. The controller answers the page's data
// messages and the return page, and presents and dismisses nothing.
//
// A flow that ends with a record (a reply without a redirect address, or the return page's result)
// hands the record to `delegate`'s veltraneWebViewControllerResponse, then hides `mWebView`.
// A template that is missing or not UTF-8 text loads nothing and ends the same way with a record
// whose retcode is codes::kPageTemplateUnavailable ("V0001"). A return page that yields no text
// ends the flow without a record: `delegate` hears nothing and `mWebView` is hidden. A redirect
// address that forms no URL, one the web view refuses (web::allowsNavigation), or one without a
// check token ends the flow with codes::kChallengeNotShown (unknown: the order may wait at the
// gateway). A message that is not text is ignored. Each of these prints a console line saying why.
// Each authorization attempt is journaled until its own record has been handed on, and after that
// while the outcome is unknown (AppCoordinator::recoverPayments); when its journal entry cannot be
// made durable, nothing is sent and the flow ends with codes::kJournalUnavailable.
//
// Only the page of the last show() speaks for the customer, and once: a message is acted on only
// from the main frame of that page while `mWebView` shows it, and only until its data message
// starts the one authorization; every other message (a foreign page, a frame, the gateway's pages,
// an earlier web view, a message after the record, after pressed() or RtnResult()) is dropped with
// a console line. Only the gateway's return page of this payment settles it: a page with
// "returnURL.jsp" in its address's path, reached from the gateway's redirect in the payment's web
// view, whose origin is the gateway's (the redirect address's, or the merchant's authorization
// endpoint's) and whose address carries the check token the flow redirected with. Any other page
// is not read, with a console line, and the flow waits on as for a page the customer has not
// finished. Its returnRST() is read once and must answer within 20 s: past that the flow ends with
// codes::kReturnPageTimedOut (unknown, its journal entry kept) and `mWebView` is hidden.
//
// One payment at a time: a show() while this controller's payment is under way (authorizing, or on
// the gateway's pages) is refused. `delegate` gets a record whose retcode is
// codes::kPaymentInFlight ("V0007"), nothing new is built or loaded, and the payment goes on in its
// own web view, `mWebView`, whose return page settles it as before. Show the next page once the
// delegate (or the page-end notice) has heard how it ended, or after cancelAuthorization().
//
// However a page of show() ends (a record, pressed(), RtnResult(), a later show() over a page whose
// payment had not started, its web process gone, the controller's destruction), the page-end
// notice (setPageEnded) is told once, after `mWebView` is hidden.
// Make it with std::make_shared.
//
// Threads: main thread only, like the platform layer it stands on. Every callback, the reply's
// handling and the delegate's call run there; only the exchange of an authorization off the main
// thread runs on a thread of the SDK's own.
// Ownership: the host's; the host places and holds `mWebView`, the controller holds `delegate`.
// Errors: nothing throws; every end of a flow is a record for `delegate`, or none with a console
// line (above).
// Kept names: VeltraneWebViewController, mWebView, delegate, show, pressed, RtnResult, the
// navigation and message callbacks. The SDK's own: setMWebView, setDelegate,
// authorizesOffMainThread, setAuthorizesOffMainThread, cancelAuthorization.
// Example (the host's own screen):
//     auto page = std::make_shared<veltrane::VeltraneWebViewController>();
//     page->setDelegate(receiver);
//     page->show(order);
//     screen->view()->addSubview(page->mWebView());
class VELTRANE_EXPORT VeltraneWebViewController : public ui::ViewController,
                                                  public web::NavigationDelegate,
                                                  public web::ScriptMessageHandler {
public:
    VeltraneWebViewController();
    ~VeltraneWebViewController() override;

    // The web view built by the last show(); none before the first.
    virtual std::shared_ptr<web::WebView> mWebView() const;
    virtual void setMWebView(std::shared_ptr<web::WebView> webView);
    // Receives the records of this controller's flows; held strongly.
    virtual std::shared_ptr<VeltraneWebViewControllerDelegate> delegate() const;
    virtual void setDelegate(std::shared_ptr<VeltraneWebViewControllerDelegate> delegate);

    void didFailProvisionalNavigation(web::WebView& webView, const web::Error& error) override;
    void didStartProvisionalNavigation(web::WebView& webView) override;
    void didFinish(web::WebView& webView) override;
    // The page's web process is gone: the page ends (see setPageEnded) and `mWebView` is hidden,
    // unless its authorization is under way, whose reply still ends it.
    void webContentProcessDidTerminate(web::WebView& webView) override;
    // Hides `mWebView` when there is one and ends its page; the record is not read.
    virtual void RtnResult(std::shared_ptr<VeltraneReturnArgs> veltraneReturnArgs);
    void userContentController(web::UserContentController& controller,
                               const web::ScriptMessage& message) override;

    // Builds a new web view (leaving an earlier one wherever the host put it), fills the template
    // and loads it; refused while a payment is under way (see above). Relative addresses in the page resolve
    // against the package root path: the path of this controller's source file as recorded when the SDK was
    // built, up to any "Tests" directory. For an installed SDK that is a path on the machine that built it,
    // which on the app's machine usually does not exist: pages should carry their resources inline.
    virtual void show(VeltraneParams& veltraneParams);
    // An action for a host's control: hides `mWebView` when there is one and ends its page.
    virtual void pressed();

    // Whether a data message's authorization runs off the main thread; off by default. As
    // ViewController's option: the host's window stays live during the exchange, the reply is
    // handled on the main thread as a blocking one is, and messages that come meanwhile are dropped.
    bool authorizesOffMainThread() const { return authorizesOffMainThread_; }
    void setAuthorizesOffMainThread(bool offMainThread) { authorizesOffMainThread_ = offMainThread; }
    // Stops waiting for the payment under way: an authorization running off the main thread is
    // cancelled and its recovered reply ("07", "TO", or the gateway's when it came first) is handled
    // as any other; a payment on the gateway's pages ends with codes::kReturnPageTimedOut (unknown,
    // its journal entry kept) and `mWebView` is hidden. Nothing otherwise.
    void cancelAuthorization();

    // The notice of each page's end (see PageEnded): called once per show() on the main thread,
    // after `mWebView` is hidden, with the handed-over record's outcome, Outcome::cancelled for a
    // page that ended before its payment started (pressed(), RtnResult(), replaced by a later
    // show()), or Outcome::unknown for one that went without a record while its payment was under
    // way. A refused show() (codes::kPaymentInFlight) starts no page and has no notice of its own.
    void setPageEnded(PageEnded pageEnded);

private:
    // A page message, handled now.
    void receive(const web::ScriptMessage& message);
    // The authorization's reply: the redirect to follow, or the record to hand over.
    void authorized(const VeltraneReturnArgs& reply);
    // The return page's result text: its record, handed over.
    void returned(const std::string& text);
    // Hands `record` to the delegate, then leaves.
    void finish(std::shared_ptr<VeltraneReturnArgs> record);
    // Hides `mWebView`, then tells the page's end.
    void leave();

    std::shared_ptr<web::WebView> mWebView_;
    std::shared_ptr<VeltraneWebViewControllerDelegate> delegate_;
    bool authorizesOffMainThread_ = false;
    // The authorizations of the page's data messages, each journaled until its outcome is delivered.
    std::unique_ptr<internal::PageAuthorizations> authorizations_;
};

}  // namespace veltrane
