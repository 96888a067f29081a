#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/export.h"
#include "veltrane/platform/web.h"

// What a backend implements, and the way back from a backend into the platform objects. A backend
// gives each view, web view, user content controller and window a peer when it is made; the object
// owns the peer and keeps its state, and the peer draws it (or, headless, does nothing). What every
// backend would otherwise write again is in kit/: the run loop, the guarded main-thread task, the
// modal registry and the placement of a presented window, the prepared web view, the page-message
// bridge script; a backend is its toolkit's calls.
namespace veltrane::internal {

class VELTRANE_EXPORT ViewPeer {
public:
    virtual ~ViewPeer() = default;
    // `child` goes on top of this view's children; it has already left any earlier parent.
    virtual void addSubview(ViewPeer& child) = 0;
    virtual void removeFromSuperview() = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void setBackgroundColor(const std::optional<ui::Color>& color) = 0;
};

class VELTRANE_EXPORT WebViewPeer : public ViewPeer {
public:
    virtual void loadHTMLString(const std::string& html, const std::optional<web::URL>& baseURL) = 0;
    virtual void loadRequest(const web::URL& url) = 0;
    virtual void evaluateJavaScript(const std::string& script,
                                    web::WebView::EvaluationCompletion completion) = 0;
    [[nodiscard]] virtual std::optional<web::URL> url() const = 0;
    [[nodiscard]] virtual bool canGoBack() const = 0;
    virtual void goBack() = 0;
    [[nodiscard]] virtual bool canGoForward() const = 0;
    virtual void goForward() = 0;
    // Takes the keyboard focus within its window, so that the page's own focus (an autofocus field)
    // gets the keys once the window is active.
    virtual void focus() = 0;
};

class VELTRANE_EXPORT UserContentPeer {
public:
    virtual ~UserContentPeer() = default;
    // The page may now post to `name`.
    virtual void addScriptMessageHandler(const std::string& name) = 0;
};

class VELTRANE_EXPORT WindowPeer {
public:
    virtual ~WindowPeer() = default;
    // Shows `view` (none: nothing) as the window's content.
    virtual void setRootView(ViewPeer* view) = 0;
    virtual void show() = 0;
};

// How the app's toolkit dresses its own windows, for the pages that follow it.
struct ToolkitLook {
    bool prefersDark = false;
    std::string fontFamily;  // the family of its UI font; empty when it tells none
};

class VELTRANE_EXPORT Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<ViewPeer> makeView(ui::View& view) = 0;
    virtual std::unique_ptr<WebViewPeer> makeWebView(web::WebView& webView,
                                                     const web::WebViewConfiguration& configuration) = 0;
    virtual std::unique_ptr<UserContentPeer> makeUserContent(web::UserContentController& controller) = 0;
    virtual std::unique_ptr<WindowPeer> makeWindow(ui::Window& window, ui::Rect frame) = 0;
    // `controller` is now presented by `presenter`, its view loaded.
    virtual void present(ui::ViewController& presenter, ui::ViewController& controller, bool animated) = 0;
    // `controller` is no longer presented by `presenter`.
    virtual void dismiss(ui::ViewController& presenter, ui::ViewController& controller, bool animated) = 0;
    // Runs `task` on the main thread later: never inside this call, and in the order of posting.
    // The one member that any thread may call. A task runs unless the main thread stops driving the
    // backend for good (the headless driver is no longer called, the GTK or Qt event loop no longer
    // runs).
    virtual void runOnMainThread(std::function<void()> task) = 0;
    // web::prepareWebProcess on this backend.
    virtual void prepareWebProcess() = 0;
    // The toolkit's look as it is now. Main thread.
    virtual ToolkitLook toolkitLook() { return {}; }
};

// The installed backend; headless until another is installed. Thread-safe.
VELTRANE_EXPORT std::shared_ptr<Backend> backend();
// Installs `backend` for the platform objects made from then on and returns the previous one;
// none restores a fresh headless backend.
VELTRANE_EXPORT std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend);

// Backends reach the platform objects' peers and report events through here.
struct VELTRANE_EXPORT PlatformAccess {
    static ViewPeer& peer(ui::View& view) { return *view.peer_; }
    // A web view's peer is the one its backend made for it in makeWebView.
    static WebViewPeer& peer(web::WebView& webView) {
        return static_cast<WebViewPeer&>(peer(static_cast<ui::View&>(webView)));
    }
    static UserContentPeer& peer(web::UserContentController& controller) { return *controller.peer_; }
    static WindowPeer& peer(ui::Window& window) { return *window.peer_; }

    // A ui::Window that stands for a window of the app's own, drawn by `peer` (which owns nothing of
    // it), with a plain root controller to present over it.
    static std::shared_ptr<ui::Window> adoptWindow(std::unique_ptr<WindowPeer> peer);

    // A strong reference for the length of a call that may drop the last other one; null for a web
    // view that no shared_ptr owns.
    static std::shared_ptr<web::WebView> keepAlive(web::WebView& webView);

    // A new document is shown in the web view's main frame: the page of its last loadHTMLString
    // (`loadedPage`) or any other. Reported before any message the new document posts.
    static void didCommitNavigation(web::WebView& webView, bool loadedPage);
    // The policy every backend asks before a navigation the page or the network starts (the web
    // view's own loadRequest asks it already): web::allowsNavigation, with a console line for a
    // refusal. `address` is the engine's text of the address, which may form no URL; a data: one
    // (in Qt WebEngine, the SDK's own page given as text) is printed without its data.
    static bool allowsNavigation(std::string_view address);
    // A request for a new window, always refused, with a console line.
    static void refuseNewWindow(std::string_view address);

    // Each calls the web view's navigation delegate, if it has one.
    static void didStartProvisionalNavigation(web::WebView& webView);
    static void didFailProvisionalNavigation(web::WebView& webView, const web::Error& error);
    static void didFinish(web::WebView& webView);
    static void webContentProcessDidTerminate(web::WebView& webView);
    // Hands `message`, with the frame the backend saw it come from, to the handler registered
    // under its name; false when there is none.
    static bool receive(web::UserContentController& controller, const web::ScriptMessage& message);
};

}  // namespace veltrane::internal
