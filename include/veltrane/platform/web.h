#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/platform/URL.h"
#include "veltrane/platform/ui.h"

namespace veltrane::internal {
class UserContentPeer;
class WebViewPeer;
}  // namespace veltrane::internal

// The web view as the SDK's controllers use it: a page loaded from text or an address, script
// messages from the page to named handlers, navigation events, script evaluation and history.
// What runs the page is up to the installed backend (see headless.h and gtk.h).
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
namespace veltrane::web {

// Why a load or an evaluation failed, in words for a person.
struct Error {
    std::string localizedDescription;
};

// A value from the page's script. The SDK reads only text; any other value (number, boolean,
// null, object, undefined, ...) comes with a description for diagnostics, its JSON form where it
// has one.
class ScriptValue {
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

// What the page posted with window.webkit.messageHandlers.<name>.postMessage(body).
struct ScriptMessage {
    std::string name;
    ScriptValue body;
};

class UserContentController;
class WebView;

// Receives the messages posted to the name it is registered under.
class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void userContentController(UserContentController& controller, const ScriptMessage& message) = 0;
};

// Forwards messages to a handler it holds weakly, and drops them once that handler is gone.
class WeakScriptMessageHandler final : public ScriptMessageHandler {
public:
    explicit WeakScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler)
        : handler_(std::move(handler)) {}
    void userContentController(UserContentController& controller, const ScriptMessage& message) override;

private:
    std::weak_ptr<ScriptMessageHandler> handler_;
};

// The named script message handlers of the web views that share it.
class UserContentController : public std::enable_shared_from_this<UserContentController> {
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
struct WebViewConfiguration {
    // A new one for each configuration; copies share it.
    std::shared_ptr<UserContentController> userContentController = std::make_shared<UserContentController>();
};

// Told of each top-level navigation: its start, then either its failure before the page came or
// its finish.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    virtual void didStartProvisionalNavigation(WebView& /*webView*/) {}
    virtual void didFailProvisionalNavigation(WebView& /*webView*/, const Error& /*error*/) {}
    virtual void didFinish(WebView& /*webView*/) {}
};

// The role that answers the page's requests for UI of its own. The SDK's controllers take it and
// implement none, so it has no operations yet: the backends give pages their default behaviour.
class UIDelegate {
public:
    virtual ~UIDelegate() = default;
};

// A view that shows a web page. Make it with std::make_shared; hidden, background colour and tag
// are those of ui::View.
class WebView : public ui::View {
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

    // Starts loading `html` as a page whose relative addresses resolve against `baseURL`. The
    // navigation delegate hears of it later.
    void loadHTMLString(const std::string& html, const std::optional<URL>& baseURL);
    // Starts loading the page at `url`. The navigation delegate hears of it later.
    void loadRequest(const URL& url);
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
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::weak_ptr<UIDelegate> uiDelegate_;
};

}  // namespace veltrane::web
