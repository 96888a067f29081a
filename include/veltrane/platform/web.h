#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/export.h"
#include "veltrane/platform/URL.h"
#include "veltrane/platform/ui.h"

namespace veltrane::internal {
class UserContentPeer;
class WebViewPeer;
}  // namespace veltrane::internal

// The web view as the SDK's controllers use it: a page loaded from text or an address, script
// messages from the page to named handlers, navigation events, script evaluation and history.
// What runs the page is up to the installed backend (see headless.h, gtk.h and qt.h).
//
// Threads: not thread-safe; use on the backend's main thread only. Every delegate, handler and
// completion is called on that thread, later than the load or evaluation that caused it (with the
// headless backend: from inside the driver's call).
//
// Ownership: a web view holds its configuration, the configuration its
// user content controller, and that controller its script message handlers, all strongly; the
// navigation and UI delegates are held weakly. So an object that owns a web view, directly or not,
// and registers itself as a handler makes a cycle: it registers a WeakScriptMessageHandler instead.
// During each call to a delegate, handler or completion, the web view keeps itself and the callee
// alive, so a callee may drop its last reference to either.
//
// Trust: the page the app loads with loadHTMLString is the app's own; every other document the
// view shows (a page it navigated to, a frame inside the app's page, the gateway's pages) may be
// anyone's. Such a document can post script messages, which reach the handlers with the frame and
// origin they came from, so that isLoadedPage tells them from the app's page; it can navigate
// only where allowsNavigation allows, and opens no window. It cannot post as the app's page, run
// script in it (the engines keep origins apart), or bring a file: or data: document into the view.
//
// Errors: a failed load or evaluation reaches the delegate or the completion as an Error; a
// navigation allowsNavigation refuses is not made, with a console line. Nothing throws.
//
// Kept names: the toolkit's own names, its prefixes dropped (WebView, loadHTMLString, loadRequest,
// evaluateJavaScript, addScriptMessageHandler, userContentController, didFinish ...; docs/api.md
// lists them). The SDK's own: ScriptValue, WeakScriptMessageHandler, EvaluationCompletion,
// allowsNavigation, prepareWebProcess, isLoadedPage.
//
// Example (the embedded controller's host):
//     screen->view()->addSubview(page->mWebView());  // the web view VeltraneWebViewController built
namespace veltrane::web {

// Why a load or an evaluation failed, in words for a person.
struct VELTRANE_EXPORT Error {
    std::string localizedDescription;
};

// A value from the page's script. The SDK reads only text; any other value (number, boolean,
// null, object, undefined, ...) comes with a description for diagnostics, its JSON form where it
// has one.
class VELTRANE_EXPORT ScriptValue {
public:
    static ScriptValue fromText(std::string text) { return ScriptValue(true, std::move(text)); }
    static ScriptValue notText(std::string description) { return ScriptValue(false, std::move(description)); }

    [[nodiscard]] bool isText() const { return isText_; }
    // The text of a text value, none for any other value.
    [[nodiscard]] std::optional<std::string> text() const {
        return isText_ ? std::optional(value_) : std::nullopt;
    }
    // The text itself, or the description of a value that is not text.
    [[nodiscard]] const std::string& description() const { return value_; }

    friend bool operator==(const ScriptValue&, const ScriptValue&) = default;

private:
    ScriptValue(bool isText, std::string value) : isText_(isText), value_(std::move(value)) {}

    bool isText_;
    std::string value_;
};

// The origin of a document as the engine reports it: scheme, host and port. An opaque origin (a
// sandboxed frame, a data: document, and in WebKitGTK a file: document) has an empty protocol.
struct VELTRANE_EXPORT SecurityOrigin {
    std::string protocol;  // lower case, without ":"
    std::string host;
    int port = 0;  // 0 for the scheme's default port

    // The origin of a document at `url`: scheme, host and port for http and https, opaque for every
    // other scheme.
    static SecurityOrigin of(const URL& url);

    [[nodiscard]] bool isOpaque() const { return protocol.empty(); }
    friend bool operator==(const SecurityOrigin&, const SecurityOrigin&) = default;
};

// The frame whose document posted a script message.
struct VELTRANE_EXPORT FrameInfo {
    bool isMainFrame = false;
    SecurityOrigin securityOrigin;

    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// What the page posted with window.webkit.messageHandlers.<name>.postMessage(body), and from
// which frame. Every frame of every document shown can post, whatever its origin: a handler that
// acts for one page checks where a message came from (WebView::isLoadedPage).
struct VELTRANE_EXPORT ScriptMessage {
    std::string name;
    ScriptValue body;
    FrameInfo frameInfo;
};

class UserContentController;
class WebView;

// Receives the messages posted to the name it is registered under.
class VELTRANE_EXPORT ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void userContentController(UserContentController& controller, const ScriptMessage& message) = 0;
};

// Forwards messages to a handler it holds weakly, and drops them once that handler is gone.
class VELTRANE_EXPORT WeakScriptMessageHandler final : public ScriptMessageHandler {
public:
    explicit WeakScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler)
        : handler_(std::move(handler)) {}
    void userContentController(UserContentController& controller, const ScriptMessage& message) override;

private:
    std::weak_ptr<ScriptMessageHandler> handler_;
};

// The named script message handlers of the web views that share it.
class VELTRANE_EXPORT UserContentController : public std::enable_shared_from_this<UserContentController> {
public:
    UserContentController();
    ~UserContentController();
    UserContentController(const UserContentController&) = delete;
    UserContentController& operator=(const UserContentController&) = delete;

    // Makes `handler` (held strongly) receive the messages the page posts to `name`. Refused, with
    // a console line and false, for a null handler, an empty name or a name already registered.
    bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name);

private:
    friend struct internal::PlatformAccess;

    std::map<std::string, std::shared_ptr<ScriptMessageHandler>, std::less<>> handlers_;
    std::unique_ptr<internal::UserContentPeer> peer_;
};

// How a web view is set up when it is made.
struct VELTRANE_EXPORT WebViewConfiguration {
    // A new one for each configuration; copies share it.
    std::shared_ptr<UserContentController> userContentController = std::make_shared<UserContentController>();
};

// Where a web view may go. Only a payment's pages: https, and http to a loopback host (127.0.0.0/8,
// ::1, "localhost": a gateway's sandbox on the same machine); besides, the backends let pages make
// frames of the empty documents about:blank and about:srcdoc. Every other scheme (file:, data:,
// javascript:, blob:, custom ones) is refused, for the app's loadRequest as for the page's own
// navigations, links, form posts, server redirects and history moves, in the main frame and in
// frames. New windows (target=_blank, window.open) are refused. The one document of another
// scheme a web view shows is the one it is given by loadHTMLString, whose base address may be a
// file: one.
VELTRANE_EXPORT bool allowsNavigation(const URL& url);

// Starts a web process ahead of need, so that the next web view opens sooner: the payment page of a
// fresh app start otherwise waits for one (about 300 ms). An opt-in for the app's start, after it
// has installed its backend (gtk::install, qt::install); with the headless backend, nothing. The
// next web view made takes the prepared process, and once that web view is gone another is
// prepared in its place, so that each page after it opens as soon. A prepared process has shown
// nothing but an empty document, in a session of its own (off the record, as every web view's):
// the page that takes it starts with no cookies, storage or history of any earlier page. It costs
// one idle web process for as long as it waits. Main thread only, like every call here.
VELTRANE_EXPORT void prepareWebProcess();

// Told of each top-level navigation: its start, then either its failure before the page came or
// its finish.
class VELTRANE_EXPORT NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    virtual void didStartProvisionalNavigation(WebView& /*webView*/) {}
    virtual void didFailProvisionalNavigation(WebView& /*webView*/, const Error& /*error*/) {}
    virtual void didFinish(WebView& /*webView*/) {}
    // The web process that showed the web view's page is gone (it crashed, or was killed): the page
    // shows nothing more and answers no script until a new load starts another.
    virtual void webContentProcessDidTerminate(WebView& /*webView*/) {}
};

// The role that answers the page's requests for UI of its own. The SDK's controllers take it and
// implement none, so it has no operations yet: the backends give pages their default behaviour.
class VELTRANE_EXPORT UIDelegate {
public:
    virtual ~UIDelegate() = default;
};

// A view that shows a web page. Make it with std::make_shared; hidden, background colour and tag
// are those of ui::View.
class VELTRANE_EXPORT WebView : public ui::View {
public:
    // Called once with either the script's value or the error it raised.
    using EvaluationCompletion =
        std::function<void(std::optional<ScriptValue> value, std::optional<Error> error)>;

    // A null user content controller in `configuration` is replaced by a new one.
    WebView(ui::Rect frame, WebViewConfiguration configuration);
    ~WebView() override;

    const WebViewConfiguration& configuration() const { return configuration_; }

    std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
        navigationDelegate_ = std::move(delegate);
    }
    std::shared_ptr<UIDelegate> uiDelegate() const { return uiDelegate_.lock(); }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) { uiDelegate_ = std::move(delegate); }

    // Starts loading `html` (every byte of it, NULs included) as a page whose relative addresses
    // resolve against `baseURL`. The navigation delegate hears of it later.
    void loadHTMLString(const std::string& html, const std::optional<URL>& baseURL);
    // Starts loading the page at `url`; the navigation delegate hears of it later. Refused, with a
    // console line and nothing loaded, when allowsNavigation refuses `url`.
    void loadRequest(const URL& url);

    // Whether a script message from `frame` comes from the page of the last loadHTMLString: from its
    // main frame, while that page is the one shown (no other document has replaced it since). The
    // page's own origin is not enough: the engine may give it an opaque one that other documents
    // share. Meant for the messages of this web view's own user content controller (a controller
    // shared with another web view cannot tell which view a message came from).
    [[nodiscard]] bool isLoadedPage(const FrameInfo& frame) const;
    // Runs `script` in the page and later calls `completion` with its value (what its last
    // statement yields) or the error it raised. The web view holds `completion` until then, so a
    // completion that holds the web view's owner strongly keeps it alive that long. When the web
    // view is destroyed first, `completion` is destroyed without being called.
    void evaluateJavaScript(const std::string& script, EvaluationCompletion completion);

    // The address of the page shown (or being loaded), none when it has none or one that URL does
    // not accept (such as about:blank).
    std::optional<URL> url() const;

    // Going back or forward starts a navigation to that history entry; without one it does nothing.
    bool canGoBack() const;
    void goBack();
    bool canGoForward() const;
    void goForward();

private:
    friend struct internal::PlatformAccess;

    internal::WebViewPeer& peer() const;

    WebViewConfiguration configuration_;
    // Set when the page of loadHTMLString becomes the shown document, cleared when another does.
    bool showsLoadedPage_ = false;
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::weak_ptr<UIDelegate> uiDelegate_;
};

}  // namespace veltrane::web
