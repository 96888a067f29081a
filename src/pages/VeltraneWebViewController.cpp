#include "veltrane/VeltraneWebViewController.h"

#include "pages/PageAuthorizations.h"
#include "pages/PageFlow.h"
#include "pages/PageTemplate.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// The page's script posts its messages under this name, so the template and this constant must
// agree.
constexpr std::string_view kHandlerName = "ToApp";
// Recorded at build time: pages find files next to the package through it.
constexpr std::string_view kSourcePath = __FILE__;

}  // namespace

VeltraneWebViewController::VeltraneWebViewController()
    : authorizations_(std::make_unique<internal::PageAuthorizations>(internal::PageAuthorizations::Steps{
          [this](std::shared_ptr<VeltraneReturnArgs> record) { finish(std::move(record)); },
          [this](const VeltraneReturnArgs& reply) { authorized(reply); },
          [this](const web::ScriptMessage& message) { receive(message); },
          [this](const std::string& text) { returned(text); }, [this] { leave(); }})) {}
VeltraneWebViewController::~VeltraneWebViewController() = default;

std::shared_ptr<web::WebView> VeltraneWebViewController::mWebView() const {
    return mWebView_;
}
void VeltraneWebViewController::setMWebView(std::shared_ptr<web::WebView> webView) {
    mWebView_ = std::move(webView);
}

std::shared_ptr<VeltraneWebViewControllerDelegate> VeltraneWebViewController::delegate() const {
    return delegate_;
}
void VeltraneWebViewController::setDelegate(std::shared_ptr<VeltraneWebViewControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void VeltraneWebViewController::didFailProvisionalNavigation(web::WebView& /*webView*/,
                                                             const web::Error& error) {
    console::print(internal::maskPageText(error.localizedDescription));
}

void VeltraneWebViewController::didStartProvisionalNavigation(web::WebView& /*webView*/) {
    console::print("Strat to load");
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the overridable operation's own signature.
void VeltraneWebViewController::RtnResult(std::shared_ptr<VeltraneReturnArgs> /*veltraneReturnArgs*/) {
    authorizations_->close();
    leave();
}

void VeltraneWebViewController::pressed() {
    console::print("press........");
    authorizations_->close();
    leave();
}

void VeltraneWebViewController::setPageEnded(PageEnded pageEnded) {
    authorizations_->setPageEnded(std::move(pageEnded));
}

void VeltraneWebViewController::show(VeltraneParams& veltraneParams) {
    if (authorizations_->paymentUnderWay()) {
        // The payment's own web view stays to read its return page; the app hears of the refusal
        // outside the journal, which the payment under way still holds.
        console::print("payment page not shown:",
                       std::string(codes::kPaymentInFlight) + ", this controller's payment is under way");
        auto refusal = std::make_shared<VeltraneReturnArgs>();
        refusal->retcode = codes::kPaymentInFlight;
        if (const auto receiver = delegate()) receiver->veltraneWebViewControllerResponse(refusal);
        return;
    }
    web::WebViewConfiguration configuration;
    // Held weakly: this controller owns the web view, which owns its handlers.
    configuration.userContentController->addScriptMessageHandler(
        std::make_shared<web::WeakScriptMessageHandler>(internal::weakRole<web::ScriptMessageHandler>(*this)),
        std::string(kHandlerName));
    auto webView = std::make_shared<web::WebView>(view()->frame(), configuration);
    webView->setNavigationDelegate(internal::weakRole<web::NavigationDelegate>(*this));
    setMWebView(webView);
    authorizations_->newPage();

    const Bundle bundle = Bundle::main();
    const auto templatePath = bundle.pathForResource("demo", "html");
    console::debug("localHtmlFilePath : ", templatePath ? templatePath->string() : "");
    const auto text = internal::readPageTemplate(bundle);
    if (!text) {
        console::print("no payment page to show:", codes::kPageTemplateUnavailable);
        auto record = std::make_shared<VeltraneReturnArgs>();
        record->retcode = codes::kPageTemplateUnavailable;
        finish(std::move(record));
        return;
    }
    console::debug("cvc2Flag -> ", veltraneParams.cvc2Flag ? "true" : "false");
    const auto page = internal::fillTemplate(
        *text, internal::pageSubstitutions(internal::PageKind::embedded, veltraneParams,
                                           veltraneParams.currency, veltraneParams.cvc2Flag));

    const std::string rootPath = internal::packageRootPath(kSourcePath);
    console::debug("packageRootPath -> ", rootPath);
    const auto baseURL = web::URL::fromString("file:///" + rootPath);
    console::debug(">>> urlacces: ", baseURL ? baseURL->absoluteString() : "");
    webView->loadHTMLString(page, baseURL);
    webView->setBackgroundColor(ui::Color::black());
    webView->setTag(1);
}

void VeltraneWebViewController::cancelAuthorization() {
    authorizations_->cancel();
}

// The stored web view goes along so that a message from one already replaced can be told apart.
// Accepted messages come back through receive.
void VeltraneWebViewController::userContentController(web::UserContentController& controller,
                                                      const web::ScriptMessage& message) {
    authorizations_->message(mWebView_.get(), controller, message);
}

// Passing the controller itself as owner moves the authorization off the main thread and keeps the
// controller alive until the reply is handled. A null owner, from the setting or because no shared
// pointer holds the controller, makes the call block.
void VeltraneWebViewController::receive(const web::ScriptMessage& message) {
    const auto body = internal::pageMessageText(message);
    if (!body) return;

    authorizations_->authorizeMessage(*body, internal::embeddedMessageTable(),
                                      authorizesOffMainThread() ? weak_from_this().lock() : nullptr);
}

void VeltraneWebViewController::authorized(const VeltraneReturnArgs& reply) {
    console::print(">>> retcode ? ", reply.retcode);
    console::print(">>> redirectUrl ? ", internal::maskPageText(reply.redirectUrl));

    auto next = internal::afterAuthorization(reply);
    if (!next.redirect) {
        finish(std::move(next.record));
    } else if (const auto webView = mWebView()) {
        authorizations_->followGateway(*webView, *next.redirect, reply.checktoken);
        webView->loadRequest(*next.redirect);
    }
}

void VeltraneWebViewController::didFinish(web::WebView& webView) {
    // In the web view of the payment, which a later show() cannot replace while it is under way.
    authorizations_->pageFinished(webView, weak_from_this());
}

void VeltraneWebViewController::webContentProcessDidTerminate(web::WebView& webView) {
    if (&webView != mWebView_.get() || !authorizations_->webProcessGone(webView)) return;
    leave();
}

void VeltraneWebViewController::returned(const std::string& text) {
    const auto client = makeClient();
    auto record = std::make_shared<VeltraneReturnArgs>();
    internal::readFields(text, internal::embeddedResultTable(), *record, internal::SplitWithClient{*client},
                         [](const internal::KeyValue& item) {
                             if (item.key == "R34") console::print("R34 test ok");
                         });
    finish(std::move(record));
}

void VeltraneWebViewController::finish(std::shared_ptr<VeltraneReturnArgs> record) {
    authorizations_->deliver(record, [&] {
        if (const auto receiver = delegate()) receiver->veltraneWebViewControllerResponse(record);
    });
    leave();
}

void VeltraneWebViewController::leave() {
    // Held until the end is told: the delegate or the notice may let go of the controller.
    const auto self = weak_from_this().lock();
    if (const auto webView = mWebView()) webView->setHidden(true);
    authorizations_->tellEnd();
}

}  // namespace veltrane
