#include "veltrane/ViewController.h"

#include "pages/PageAuthorizations.h"
#include "pages/PageFlow.h"
#include "pages/PageTemplate.h"
#include "pages/ResultDelivery.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

constexpr std::string_view kHandlerName = "ToApp";
// Compared with the whole message, case included; other text is treated as payment data.
constexpr std::string_view kCloseMessage = "close";

}  // namespace

ViewController::ViewController()
    : forwardBarItem_(std::make_shared<ui::BarButtonItem>("Forward", ui::BarButtonItem::Style::plain,
                                                          [this] { forwardAction(); })),
      backBarItem_(std::make_shared<ui::BarButtonItem>("Backward", ui::BarButtonItem::Style::plain,
                                                       [this] { backAction(); })),
      authorizations_(std::make_unique<internal::PageAuthorizations>(internal::PageAuthorizations::Steps{
          [this](std::shared_ptr<VeltraneReturnArgs> record) { deliver(std::move(record)); },
          [this](const VeltraneReturnArgs& reply) { authorized(reply); },
          [this](const web::ScriptMessage& message) { receive(message); },
          [this](const std::string& text) { returned(text); }, [this] { leave(); }})) {}

ViewController::~ViewController() = default;

const std::string& ViewController::html() const {
    return html_;
}
// Has to be set before the view loads: viewDidLoad reads the text once, and a later change does
// not reach the page.
void ViewController::setHtml(std::string html) {
    html_ = std::move(html);
}

const std::string& ViewController::expiry() const {
    return expiry_;
}
void ViewController::setExpiry(std::string expiry) {
    expiry_ = std::move(expiry);
}

// Creates the web view on first use, which must come after the controller is held by a shared
// pointer, as the weak roles are taken only then and would stay empty. The result refers to the
// member itself, so setWebView changes what an earlier caller's reference shows.
const std::shared_ptr<web::WebView>& ViewController::webView() {
    if (!webView_) {
        web::WebViewConfiguration configuration;
        // Held weakly: this controller owns the web view, which owns its handlers.
        configuration.userContentController->addScriptMessageHandler(
            std::make_shared<web::WeakScriptMessageHandler>(
                internal::weakRole<web::ScriptMessageHandler>(*this)),
            std::string(kHandlerName));
        // The empty frame is enough, because the constraints in setupUI give the view its size.
        webView_ = std::make_shared<web::WebView>(ui::Rect{}, configuration);
        webView_->setUIDelegate(internal::weakRole<web::UIDelegate>(*this));
        // Otherwise the frame would be turned into constraints of its own, which conflict with
        // those of setupUI.
        webView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return webView_;
}

// A web view passed in is used as it is, without the message handler or UI delegate that webView()
// installs. After null, the next webView() call builds a new one.
void ViewController::setWebView(std::shared_ptr<web::WebView> webView) {
    webView_ = std::move(webView);
}

void ViewController::forwardAction() {
    const auto& view = webView();
    if (view->canGoForward()) view->goForward();
}

void ViewController::backAction() {
    const auto& view = webView();
    if (view->canGoBack()) view->goBack();
}

void ViewController::setPageEnded(PageEnded pageEnded) {
    authorizations_->setPageEnded(std::move(pageEnded));
}

void ViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    authorizations_->newPage();
    setupUI();
    setupNavItem();
    // The filled page holds the order: summarised, never dumped.
    console::debug("page html:", internal::pageSummary(html()));

    const std::string resourcePath = Bundle::sdk().bundlePath().string() + "/view";
    console::debug(" resource -> ", resourcePath);
    const auto baseURL = web::URL::fromString("file:///" + resourcePath);
    webView()->setNavigationDelegate(internal::weakRole<web::NavigationDelegate>(*this));
    webView()->loadHTMLString(html(), baseURL);
}

// Runs on each appearance, so the bar gets its colours back after another screen has changed them.
void ViewController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    setupNavBar();
}

void ViewController::setupUI() {
    const auto& root = view();
    root->setBackgroundColor(ui::Color::white());
    const auto& page = webView();
    // The web view must be in the hierarchy before the constraints are activated, because they tie
    // it to its parent and need a common ancestor.
    root->addSubview(page);
    ui::LayoutConstraint::activate({
        page->topAnchor().constraint(root->safeAreaLayoutGuide().topAnchor()),
        page->leftAnchor().constraint(root->safeAreaLayoutGuide().leftAnchor()),
        page->bottomAnchor().constraint(root->safeAreaLayoutGuide().bottomAnchor()),
        page->rightAnchor().constraint(root->safeAreaLayoutGuide().rightAnchor()),
    });
}

void ViewController::setupNavItem() {
    navigationItem().leftBarButtonItem = backBarItem_;
    navigationItem().rightBarButtonItem = forwardBarItem_;
}

void ViewController::setupNavBar() {
    // A controller shown without a navigation controller has no bar to colour.
    if (const auto navigation = navigationController()) {
        navigation->navigationBar().barTintColor = ui::Color::systemBlue();
        navigation->navigationBar().tintColor = ui::Color::white();
    }
}

void ViewController::didStartProvisionalNavigation(web::WebView& /*webView*/) {
    console::print("Strat to load");
}

void ViewController::didFailProvisionalNavigation(web::WebView& /*webView*/, const web::Error& error) {
    console::print(internal::maskPageText(error.localizedDescription));
}

void ViewController::cancelAuthorization() {
    authorizations_->cancel();
}

// Reads the member directly, because webView() would create a web view just to check a message.
// Null says that no page is shown.
void ViewController::userContentController(web::UserContentController& controller,
                                           const web::ScriptMessage& message) {
    authorizations_->message(webView_.get(), controller, message);
}

void ViewController::receive(const web::ScriptMessage& message) {
    const auto body = internal::pageMessageText(message);
    if (!body) return;
    if (*body == kCloseMessage) {
        console::print("close event");
        authorizations_->close();
        leave();
        return;
    }

    authorizations_->authorizeMessage(*body, internal::hostedMessageTable(),
                                      authorizesOffMainThread() ? weak_from_this().lock() : nullptr,
                                      [this](const internal::KeyValue& item) {
                                          if (item.key == "expiration") setExpiry(item.value);
                                      });
}

void ViewController::authorized(const VeltraneReturnArgs& reply) {
    console::print(">>> retcode ? ", reply.retcode);
    console::print(">>> redirectUrl ? ", internal::maskPageText(reply.redirectUrl));

    auto next = internal::afterAuthorization(reply);
    if (next.redirect) {
        authorizations_->followGateway(*webView(), *next.redirect, reply.checktoken);
        webView()->loadRequest(*next.redirect);
    } else {
        deliver(std::move(next.record));
    }
}

void ViewController::didFinish(web::WebView& webView) {
    authorizations_->pageFinished(webView, weak_from_this());
}

void ViewController::webContentProcessDidTerminate(web::WebView& webView) {
    if (&webView != webView_.get() || !authorizations_->webProcessGone(webView)) return;
    leave();
}

void ViewController::returned(const std::string& text) {
    const auto client = makeClient();
    auto record = std::make_shared<VeltraneReturnArgs>();
    internal::readFields(text, internal::hostedResultTable(), *record, internal::SplitWithClient{*client});
    record->Expiry = expiry();
    deliver(std::move(record));
}

void ViewController::deliver(std::shared_ptr<VeltraneReturnArgs> record) {
    authorizations_->deliver(record, [&] { internal::deliverPageResult(record); });
    leave();
}

void ViewController::leave() {
    // Held until the end is told: the dismissal may drop the presenter's reference.
    const auto self = weak_from_this().lock();
    dismiss(true);
    authorizations_->tellEnd();
}

}  // namespace veltrane
