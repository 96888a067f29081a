#pragma once

#include <memory>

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
// address that forms no URL, or one the web view refuses (web::allowsNavigation), ends the flow
// with the reply's record. A message that is not text is ignored. Each of these prints a console
// line saying why. Each authorization attempt is journaled until its own record has been handed
// on, and after that while the outcome is unknown (AppCoordinator::recoverPayments); when its
// journal entry cannot be made durable, nothing is sent and the flow ends with
// codes::kJournalUnavailable.
//
// Only the page of the last show() speaks for the customer, and once: a message is acted on only
// from the main frame of that page while `mWebView` shows it, and only until its data message
// starts the one authorization; every other message (a foreign page, a frame, the gateway's pages,
// an earlier web view, a message after the record, after pressed() or RtnResult()) is dropped with
// a console line. The return page ("returnURL.jsp" in the address's path) is read once, when
// reached from the gateway's redirect. A show() while a payment is under way (authorizing, or at
// the gateway's pages) lets that payment finish first: the new page may speak once it has ended.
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
    // Hides `mWebView` when there is one; the record is not read.
    virtual void RtnResult(std::shared_ptr<VeltraneReturnArgs> veltraneReturnArgs);
    void userContentController(web::UserContentController& controller,
                               const web::ScriptMessage& message) override;

    // Builds a new web view (leaving an earlier one wherever the host put it), fills the template
    // and loads it. Relative addresses in the page resolve against the package root path: the path
    // of this controller's source file as recorded when the SDK was built, up to any "Tests"
    // directory. For an installed SDK that is a path on the machine that built it, which on the
    // app's machine usually does not exist: pages should carry their resources inline.
    virtual void show(VeltraneParams& veltraneParams);
    // An action for a host's control: hides `mWebView` when there is one.
    virtual void pressed();

    // Whether a data message's authorization runs off the main thread; off by default. As
    // ViewController's option: the host's window stays live during the exchange, the reply is
    // handled on the main thread as a blocking one is, and messages that come meanwhile are dropped.
    bool authorizesOffMainThread() const { return authorizesOffMainThread_; }
    void setAuthorizesOffMainThread(bool offMainThread) { authorizesOffMainThread_ = offMainThread; }
    // Cancels the authorization running off the main thread, if there is one; its recovered reply
    // ("07", "TO", or the gateway's when it came first) is handled as any other.
    void cancelAuthorization();

private:
    // A page message, handled now.
    void receive(const web::ScriptMessage& message);
    // The authorization's reply: the redirect to follow, or the record to hand over.
    void authorized(const VeltraneReturnArgs& reply);
    // Hands `record` to the delegate, then hides the web view.
    void finish(std::shared_ptr<VeltraneReturnArgs> record);
    void hideWebView();

    std::shared_ptr<web::WebView> mWebView_;
    std::shared_ptr<VeltraneWebViewControllerDelegate> delegate_;
    bool authorizesOffMainThread_ = false;
    // The authorizations of the page's data messages, each journaled until its outcome is delivered.
    std::unique_ptr<internal::PageAuthorizations> authorizations_;
};

}  // namespace veltrane
