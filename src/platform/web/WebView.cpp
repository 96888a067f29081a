#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "platform/Backend.h"
#include "veltrane/console.h"
#include "veltrane/platform/web.h"

namespace veltrane::web {
namespace {

// The peer is made before the configuration is stored, so the missing controller is filled in here.
std::unique_ptr<internal::WebViewPeer> makePeer(WebView& webView, WebViewConfiguration& configuration) {
    // `configuration` is the WebView constructor's own parameter, so a controller made here is
    // also the one that ends up in configuration_.
    if (!configuration.userContentController) {
        configuration.userContentController = std::make_shared<UserContentController>();
    }
    return internal::backend()->makeWebView(webView, configuration);
}

}  // namespace

// The handler is held weakly, so registering it does not keep it alive; a message for one that has
// gone is dropped.
void WeakScriptMessageHandler::userContentController(UserContentController& controller,
                                                     const ScriptMessage& message) {
    if (const auto handler = handler_.lock()) handler->userContentController(controller, message);
}

void prepareWebProcess() {
    internal::backend()->prepareWebProcess();
}

UserContentController::UserContentController() : peer_(internal::backend()->makeUserContent(*this)) {}

UserContentController::~UserContentController() = default;

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
    const char* refusal = nullptr;
    if (!handler) {
        refusal = "no handler for";
    } else if (name.empty()) {
        refusal = "no name for a handler";
    } else if (handlers_.contains(name)) {
        refusal = "a handler is registered already under";
    }
    if (refusal) {
        console::print("cannot add script message handler:", std::string(refusal) + " \"" + name + "\"");
        return false;
    }
    // Stored before the peer learns the name, so that a message under it finds its handler from
    // the start.
    handlers_.emplace(name, std::move(handler));
    peer_->addScriptMessageHandler(name);
    return true;
}

WebView::WebView(ui::Rect frame, WebViewConfiguration configuration)
    : View(frame, makePeer(*this, configuration)), configuration_(std::move(configuration)) {}

WebView::~WebView() = default;

internal::WebViewPeer& WebView::peer() const {
    return internal::PlatformAccess::peer(const_cast<WebView&>(*this));
}

void WebView::loadHTMLString(const std::string& html, const std::optional<URL>& baseURL) {
    peer().loadHTMLString(html, baseURL);
}

void WebView::loadRequest(const URL& url) {
    // A refused address ends here with a console line; the delegate is not told.
    if (!internal::PlatformAccess::allowsNavigation(url.absoluteString())) return;
    peer().loadRequest(url);
}

bool WebView::isLoadedPage(const FrameInfo& frame) const {
    // Both parts are needed: after the page sets location.href to a foreign address, messages
    // still come from the main frame, but showsLoadedPage_ is false.
    return frame.isMainFrame && showsLoadedPage_;
}

void WebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
    peer().evaluateJavaScript(script, std::move(completion));
}

std::optional<URL> WebView::url() const {
    return peer().url();
}
bool WebView::canGoBack() const {
    return peer().canGoBack();
}
void WebView::goBack() {
    peer().goBack();
}
bool WebView::canGoForward() const {
    return peer().canGoForward();
}
void WebView::goForward() {
    peer().goForward();
}

}  // namespace veltrane::web

namespace veltrane::internal {

std::shared_ptr<web::WebView> PlatformAccess::keepAlive(web::WebView& webView) {
    // Null when no shared_ptr owns the view; the event is then delivered without the extra hold.
    return std::static_pointer_cast<web::WebView>(webView.weak_from_this().lock());
}

void PlatformAccess::didCommitNavigation(web::WebView& webView, bool loadedPage) {
    webView.showsLoadedPage_ = loadedPage;
}

namespace {

// An address as a console line shows it: a data: address by its media type and size alone (it may
// hold a whole filled page), any other with the page's secrets masked.
std::string printable(std::string_view address) {
    const auto scheme = address.substr(0, address.find(':'));
    const bool isData =
        scheme.size() == 4 && std::equal(scheme.begin(), scheme.end(), "data", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    if (!isData) return console::maskValues(address, console::kPageSecretKeys);
    // The media type and its parameters, cut short; then only the size of the data.
    constexpr std::size_t kLongestType = 64;
    const auto comma = address.find(',');
    auto type =
        console::maskValues(address.substr(0, std::min(comma, kLongestType)), console::kPageSecretKeys);
    if (comma == std::string_view::npos) return type;
    return type + ",... (" + std::to_string(address.size() - comma - 1) + " bytes not shown)";
}

}  // namespace

bool PlatformAccess::allowsNavigation(std::string_view address) {
    // The empty documents that pages make frames with; no URL in URL's sense.
    if (address == "about:blank" || address == "about:srcdoc") return true;
    const auto url = web::URL::fromString(address);
    if (url && web::allowsNavigation(*url)) return true;
    console::print("navigation refused:", printable(address));
    return false;
}

void PlatformAccess::refuseNewWindow(std::string_view address) {
    console::print("new window refused:", printable(address));
}

void PlatformAccess::didStartProvisionalNavigation(web::WebView& webView) {
    const auto keep = keepAlive(webView);
    if (const auto delegate = webView.navigationDelegate()) delegate->didStartProvisionalNavigation(webView);
}

void PlatformAccess::didFailProvisionalNavigation(web::WebView& webView, const web::Error& error) {
    const auto keep = keepAlive(webView);
    if (const auto delegate = webView.navigationDelegate())
        delegate->didFailProvisionalNavigation(webView, error);
}

void PlatformAccess::didFinish(web::WebView& webView) {
    const auto keep = keepAlive(webView);
    if (const auto delegate = webView.navigationDelegate()) delegate->didFinish(webView);
}

void PlatformAccess::webContentProcessDidTerminate(web::WebView& webView) {
    const auto keep = keepAlive(webView);
    if (const auto delegate = webView.navigationDelegate()) delegate->webContentProcessDidTerminate(webView);
}

bool PlatformAccess::receive(web::UserContentController& controller, const web::ScriptMessage& message) {
    const auto found = controller.handlers_.find(message.name);
    if (found == controller.handlers_.end()) return false;
    // The handler may drop the controller or its own registration while it runs, for instance by
    // closing its page, so both are held until it returns.
    const auto keepController = controller.weak_from_this().lock();
    const auto handler = found->second;
    handler->userContentController(controller, message);
    return true;
}

}  // namespace veltrane::internal
