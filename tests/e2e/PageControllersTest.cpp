// Both page controllers in the real engine under Xvfb, against the in-process sandbox gateway, with
// the SDK's payment page: the card is typed into the form key by key, and the gateway's challenge
// page is answered in the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Bundle.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/codes.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace card = sandbox::card;
using sandbox::RequestKind;

constexpr auto kPatience = 20s;
constexpr const char* kMerchant = "SANDBOX-USD";  // allows transaction tokens, asks for no CVC
constexpr const char* kTypedExpiry = "1129";      // typed as MM/YY ...
constexpr const char* kExpiry = "2911";           // ... posted as YYMM

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool runUntil(const std::function<bool()>& done) {
    return gtk::runUntil(done, kPatience);
}
void settle() {
    gtk::runUntil([] { return false; }, 300ms);
}

// The text `script` yields in `webView`, or none.
std::optional<std::string> evaluate(web::WebView& webView, const std::string& script) {
    bool answered = false;
    std::optional<std::string> text;
    webView.evaluateJavaScript(script, [&](std::optional<web::ScriptValue> value, std::optional<web::Error>) {
        if (value) text = value->text();
        answered = true;
    });
    if (!runUntil([&] { return answered; })) return std::nullopt;
    return text;
}

// Waits until the page shown in `webView` has an element `selector`.
bool waitForElement(web::WebView& webView, const std::string& selector) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate(webView, "document.querySelector('" + selector + "') ? 'yes' : 'no'") == "yes")
            return true;
        gtk::runUntil([] { return false; }, 50ms);
    }
    return false;
}

// Plays the customer on the payment page: types the card and its expiry, then presses Pay.
void payWithCard(web::WebView& webView, std::string_view cardNumber, int presses = 1) {
    ASSERT_TRUE(waitForElement(webView, "#card-number"));
    ASSERT_TRUE(evaluate(
        webView, readFile(std::filesystem::path(VELTRANE_PAGE_SUPPORT_DIR) / "driver.js") + "; 'ok'"));
    std::string steps = "PageDriver.step({type: '#card-number', text: '" + std::string(cardNumber) + "'});" +
                        "PageDriver.step({type: '#card-expiry', text: '" + kTypedExpiry + "'});";
    for (int i = 0; i < presses; ++i) steps += "document.getElementById('pay').click();";
    ASSERT_EQ(evaluate(webView, steps + "'typed'"), "typed");
}

void press(web::WebView& webView, const std::string& id) {
    ASSERT_TRUE(waitForElement(webView, "#" + id));
    ASSERT_EQ(evaluate(webView, "document.getElementById('" + id + "').click(); 'pressed'"), "pressed");
}

class RecordingResultDelegate : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

class RecordingWebViewDelegate : public VeltraneWebViewControllerDelegate {
public:
    void veltraneWebViewControllerResponse(std::shared_ptr<VeltraneReturnArgs> record) override {
        records.push_back(std::move(record));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> records;
};

class PageControllers : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NO_AT_BRIDGE", "1", 0);
        ASSERT_TRUE(gtk::install()) << "the e2e tests need a display: run them under xvfb-run";
        sandbox_.writeConfiguration(app_.path());
        previousSdk_ = Bundle::sdk().bundlePath();
        Bundle::setSdk(VELTRANE_RESOURCES_DIR);
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        previousDelegate2_ = delegate2();
        coordinator_.delegate = results_;
    }
    void TearDown() override {
        root_->dismiss(false);
        setDelegate2(previousDelegate2_);
        Bundle::setSdk(previousSdk_);
        test::expectCardDataMasked(console_, {std::string(card::kApprove), std::string(card::kDecline),
                                                 std::string(card::kChallenge), std::string("=") + kExpiry});
    }

    static VeltraneParams order(std::string orderNo) {
        VeltraneParams p;
        p.storeID = kMerchant;
        p.orderNo = std::move(orderNo);
        p.amount = "1500";
        p.orderDesc = "Green tea";
        p.language = "2";
        p.transType = "1";
        p.depositFlag = "0";
        p.trxTokenFlag = "1";
        p.queryFlag = "0";
        return p;
    }

    // Launches the hosted page for `request` as the app does; the page's web view.
    std::shared_ptr<web::WebView> launch(VeltraneParams request) {
        results_->results.clear();
        coordinator_.show(request);
        EXPECT_EQ(results_->results.size(), 1u);  // the blank notice
        results_->results.clear();
        const auto page = std::dynamic_pointer_cast<ViewController>(root_->presentedViewController());
        EXPECT_TRUE(page);
        return page ? page->webView() : nullptr;
    }

    bool pageIsUp() const { return root_->presentedViewController() != nullptr; }

    test::ConsoleCapture console_;
    test::TransportScope transport_;
    sandbox::Sandbox sandbox_;
    test::TempDir app_;
    test::MainBundleScope bundle_{app_.path()};
    std::filesystem::path previousSdk_;
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect{0, 0, 480, 800});
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<RecordingResultDelegate> results_ = std::make_shared<RecordingResultDelegate>();
    std::shared_ptr<ProcessResultDelegate> previousDelegate2_;
    AppCoordinator coordinator_;
};

TEST_F(PageControllers, HostedPagePaymentsEndWithTheirRecords) {
    // Approved at once: the reply has no redirect address.
    {
        const auto webView = launch(order("H-approve"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kApprove);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        const auto& record = *results_->results[0];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0018");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);
        EXPECT_FALSE(pageIsUp());
    }
    // Declined.
    {
        const auto webView = launch(order("H-decline"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kDecline);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        EXPECT_EQ(results_->results[0]->retcode, sandbox::code::kCardDeclined);
        EXPECT_FALSE(pageIsUp());
        EXPECT_EQ(sandbox_.order(kMerchant, "H-decline")->status, sandbox::status::kDeclined);
    }
    // The challenge: the gateway's page, Approve pressed in it, the return page's result.
    {
        const auto webView = launch(order("H-challenge"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kChallenge);
        press(*webView, "approve");
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        ASSERT_TRUE(webView->url());
        EXPECT_NE(webView->url()->absoluteString().find("/returnURL.jsp?checktoken="), std::string::npos);
        const auto& record = *results_->results[0];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0034");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);  // from the page's message, not the result string
        EXPECT_FALSE(pageIsUp());
        EXPECT_EQ(sandbox_.order(kMerchant, "H-challenge")->status, sandbox::status::kAuthorized);
    }
    // Cancel: closed, nothing delivered, nothing sent.
    {
        const auto before = sandbox_.requestCount(RequestKind::Authorization);
        const auto webView = launch(order("H-cancel"));
        ASSERT_TRUE(webView);
        press(*webView, "cancel");
        ASSERT_TRUE(runUntil([&] { return !pageIsUp(); }));
        settle();
        EXPECT_TRUE(results_->results.empty());
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), before);
    }
}

TEST_F(PageControllers, TheHostedPagesDoubleTapGuardSendsOneAuthorization) {
    const auto webView = launch(order("H-double"));
    ASSERT_TRUE(webView);
    payWithCard(*webView, card::kApprove, 3);
    ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
    settle();
    EXPECT_EQ(results_->results.size(), 1u);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
}

TEST_F(PageControllers, AHostileOrderDescriptionIsShownAsTextAndRunsNothing) {
    const std::string hostile =
        R"x(<script>window.webkit.messageHandlers.ToApp.postMessage("close")</script>)x"
        R"x("><img src=x onerror="window.webkit.messageHandlers.ToApp.postMessage('close')">)x";
    VeltraneParams request = order("H-hostile");
    request.orderDesc = hostile;
    const auto webView = launch(request);
    ASSERT_TRUE(webView);
    ASSERT_TRUE(waitForElement(*webView, "#order-description"));
    settle();  // time for anything injected to run

    EXPECT_TRUE(pageIsUp());  // no "close" came
    EXPECT_EQ(evaluate(*webView, "document.getElementById('order-description').textContent"), hostile);
    EXPECT_EQ(evaluate(*webView, "document.getElementById('order').dataset.orderDescription"), hostile);
    EXPECT_EQ(evaluate(*webView, "String(document.querySelectorAll('img').length)"), "0");
    EXPECT_TRUE(results_->results.empty());
}

TEST_F(PageControllers, EmbeddedPagePaymentsReachTheDelegate) {
    std::filesystem::copy_file(std::filesystem::path(VELTRANE_RESOURCES_DIR) / "demo.html",
                               app_.path() / "demo.html");
    const auto host = std::make_shared<ui::ViewController>();
    root_->present(host, false);
    const auto delegate = std::make_shared<RecordingWebViewDelegate>();
    const auto controller = std::make_shared<VeltraneWebViewController>();
    controller->setDelegate(delegate);
    const auto show = [&](const char* orderNo) {
        VeltraneParams request = order(orderNo);
        request.currency = "USD";
        controller->show(request);
        host->view()->addSubview(controller->mWebView());
        return controller->mWebView();
    };

    // Approved at once; the web view hides.
    {
        const auto webView = show("E-approve");
        payWithCard(*webView, card::kApprove);
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 1; }));
        const auto& record = *delegate->records[0];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0018");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);
        EXPECT_TRUE(webView->isHidden());
    }
    // Declined.
    {
        const auto webView = show("E-decline");
        payWithCard(*webView, card::kDecline);
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 2; }));
        EXPECT_EQ(delegate->records[1]->retcode, sandbox::code::kCardDeclined);
        EXPECT_TRUE(webView->isHidden());
    }
    // The challenge, answered in the page; the return page's R34, R35 and R37 make the record.
    {
        const auto webView = show("E-challenge");
        payWithCard(*webView, card::kChallenge);
        press(*webView, "approve");
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 3; }));
        const auto& record = *delegate->records[2];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0034");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);  // from the result string's R35
        EXPECT_TRUE(webView->isHidden());
        EXPECT_TRUE(console_.contains("R34 test ok"));
    }
    // Cancel is a data message of defaults here: no merchant entry, so nothing is sent.
    {
        const auto before = sandbox_.requestCount(RequestKind::Authorization);
        const auto webView = show("E-cancel");
        press(*webView, "cancel");
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 4; }));
        EXPECT_EQ(delegate->records[3]->retcode, codes::kNoMerchantEntry);
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), before);
    }
}

}  // namespace
}  // namespace veltrane
