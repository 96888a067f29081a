// Both page controllers in the real engine under Xvfb, against the in-process sandbox gateway: the
// card is typed into the real form, the gateway's challenge page is answered in the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pages/PageTemplate.h"
#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/platform/gtk.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace card = sandbox::card;
using sandbox::RequestKind;

constexpr auto kPatience = 20s;
constexpr const char* kMerchant = "SANDBOX-USD";  // allows transaction tokens
constexpr const char* kExpiry = "2911";
constexpr const char* kCvc = "987";

std::string pageTemplate() {
    std::ifstream file(VELTRANE_TEST_PAGE, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool runUntil(const std::function<bool()>& done) {
    return gtk::runUntil(done, kPatience);
}

// Runs `script` in `webView` and waits for its answer.
std::optional<web::ScriptValue> evaluate(web::WebView& webView, const std::string& script) {
    bool answered = false;
    std::optional<web::ScriptValue> result;
    webView.evaluateJavaScript(script, [&](std::optional<web::ScriptValue> value, std::optional<web::Error>) {
        result = std::move(value);
        answered = true;
    });
    if (!runUntil([&] { return answered; })) return std::nullopt;
    return result;
}

// Types the card into the form, then presses Pay `presses` times.
void payWithCard(web::WebView& webView, std::string_view cardNumber, int presses = 1) {
    std::string script = "document.getElementById('card').value = '" + std::string(cardNumber) + "';" +
                         "document.getElementById('expiration').value = '" + kExpiry + "';" +
                         "document.getElementById('cvc').value = '" + kCvc + "';";
    for (int i = 0; i < presses; ++i) script += "document.getElementById('submit').click();";
    script += "'typed'";
    ASSERT_TRUE(evaluate(webView, script));
}

// The addresses of the navigations that finished in the controller's web views, in order.
template <class Controller>
class Observed : public Controller {
public:
    void didFinish(web::WebView& webView) override {
        finished.push_back(webView.url() ? webView.url()->absoluteString() : "-");
        Controller::didFinish(webView);
    }
    bool finishedAt(std::string_view part) const {
        return !finished.empty() && finished.back().find(part) != std::string::npos;
    }
    std::vector<std::string> finished;
};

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
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        previousDelegate2_ = delegate2();
        setDelegate2(results_);
    }
    void TearDown() override {
        setDelegate2(previousDelegate2_);
        testing::expectCardDataMasked(
            console_, {std::string(card::kApprove), std::string(card::kDecline),
                       std::string(card::kChallenge), "=" + std::string(kExpiry), "=" + std::string(kCvc)});
    }

    VeltraneParams order(std::string orderNo) const {
        VeltraneParams p;
        p.storeID = kMerchant;
        p.orderNo = std::move(orderNo);
        p.amount = "1500";
        p.currency = "USD";
        p.orderDesc = "Green tea";
        p.transType = "1";
        p.depositFlag = "0";
        p.trxTokenFlag = "1";
        p.queryFlag = "0";
        p.language = "2";
        return p;
    }

    // The hosted page for `request`, filled as the launch fills it, presented over the root.
    std::shared_ptr<Observed<ViewController>> presentPage(const VeltraneParams& request) {
        const internal::Substitution substitutions[] = {
            {"@=ordernumber=@", request.orderNo},
            {"@=amount=@", request.amount},
            {"@=merid=@", request.storeID},
            {"@=currency=@", request.currency},
            {"@=realCurrency=@", request.currency},
            {"@=orderdesc=@", request.orderDesc},
            {"@=depositFlag=@", request.depositFlag},
            {"@=trxTokenFlag=@", request.trxTokenFlag},
            {"@=trxType=@", request.transType},
            {"@=language=@", request.language},
            {"@=queryFlag=@", request.queryFlag},
            {"@=cvc2Flag=@", "false"},
            {"@=isAE=@", "false"},
        };
        auto page = std::make_shared<Observed<ViewController>>();
        page->setHtml(internal::fillTemplate(pageTemplate(), substitutions));
        root_->present(page, true);
        EXPECT_TRUE(runUntil([&] { return !page->finished.empty(); }));
        return page;
    }

    testing::ConsoleCapture console_;
    testing::TransportScope transport_;
    sandbox::Sandbox sandbox_;
    testing::TempDir app_;
    testing::MainBundleScope bundle_{app_.path()};
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect{0, 0, 800, 600});
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<RecordingResultDelegate> results_ = std::make_shared<RecordingResultDelegate>();
    std::shared_ptr<ProcessResultDelegate> previousDelegate2_;
};

TEST_F(PageControllers, HostedPagePaymentsEndWithTheirRecords) {
    // Approved at once: the reply has no redirect address.
    {
        auto page = presentPage(order("H-approve"));
        payWithCard(*page->webView(), card::kApprove);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        const auto& record = *results_->results[0];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0018");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);
        EXPECT_EQ(root_->presentedViewController(), nullptr);
    }
    // Declined.
    {
        auto page = presentPage(order("H-decline"));
        payWithCard(*page->webView(), card::kDecline);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 2; }));
        EXPECT_EQ(results_->results[1]->retcode, sandbox::code::kCardDeclined);
        EXPECT_EQ(root_->presentedViewController(), nullptr);
        EXPECT_EQ(sandbox_.order(kMerchant, "H-decline")->status, sandbox::status::kDeclined);
    }
    // The challenge: the gateway's page, Approve pressed in it, the return page's result.
    {
        auto page = presentPage(order("H-challenge"));
        payWithCard(*page->webView(), card::kChallenge);
        ASSERT_TRUE(runUntil([&] { return page->finishedAt("/challenge?checktoken="); }));
        EXPECT_TRUE(results_->results.size() == 2);
        ASSERT_TRUE(evaluate(*page->webView(), "document.getElementById('approve').click(); 'pressed'"));
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 3; }));
        EXPECT_TRUE(page->finishedAt("/returnURL.jsp?checktoken="));
        const auto& record = *results_->results[2];
        EXPECT_EQ(record.retcode, "00");
        EXPECT_EQ(record.MaskPan, "456210******0034");
        EXPECT_FALSE(record.trxToken.empty());
        EXPECT_TRUE(record.Expiry == kExpiry);  // from the page's message, not the result string
        EXPECT_EQ(root_->presentedViewController(), nullptr);
        EXPECT_EQ(sandbox_.order(kMerchant, "H-challenge")->status, sandbox::status::kAuthorized);
    }
    // Cancel: dismissed, nothing delivered, nothing sent.
    {
        const auto before = sandbox_.requestCount(RequestKind::Authorization);
        auto page = presentPage(order("H-cancel"));
        ASSERT_TRUE(evaluate(*page->webView(), "document.getElementById('cancel').click(); 'pressed'"));
        ASSERT_TRUE(runUntil([&] { return root_->presentedViewController() == nullptr; }));
        gtk::runUntil([] { return false; }, 200ms);
        EXPECT_EQ(results_->results.size(), 3u);
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), before);
    }
}

TEST_F(PageControllers, TheHostedPagesDoubleTapGuardSendsOneAuthorization) {
    auto page = presentPage(order("H-double"));
    payWithCard(*page->webView(), card::kApprove, 3);
    ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
    gtk::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(results_->results.size(), 1u);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
}

TEST_F(PageControllers, AHostileOrderDescriptionIsShownAsTextAndRunsNothing) {
    const std::string hostile =
        R"x(<script>window.webkit.messageHandlers.ToApp.postMessage("close")</script>)x"
        R"x("><img src=x onerror="window.webkit.messageHandlers.ToApp.postMessage('close')">)x";
    VeltraneParams request = order("H-hostile");
    request.orderDesc = hostile;
    auto page = presentPage(request);
    gtk::runUntil([] { return false; }, 500ms);  // time for anything injected to run

    EXPECT_NE(root_->presentedViewController(), nullptr);  // no "close" came
    const auto shown = evaluate(*page->webView(), "document.getElementById('desc').textContent");
    ASSERT_TRUE(shown && shown->text());
    EXPECT_EQ(*shown->text(), hostile);
    const auto field = evaluate(*page->webView(), "document.getElementById('orderdesc').value");
    ASSERT_TRUE(field && field->text());
    EXPECT_EQ(*field->text(), hostile);
    const auto injected =
        evaluate(*page->webView(), "String(document.querySelectorAll('img, body script').length)");
    ASSERT_TRUE(injected && injected->text());
    EXPECT_EQ(*injected->text(), "1");  // the form's own script only
    EXPECT_TRUE(results_->results.empty());
}

TEST_F(PageControllers, EmbeddedPagePaymentsReachTheDelegate) {
    app_.write("demo.html", pageTemplate());
    const auto host = std::make_shared<ui::ViewController>();
    root_->present(host, false);
    const auto delegate = std::make_shared<RecordingWebViewDelegate>();
    const auto controller = std::make_shared<Observed<VeltraneWebViewController>>();
    controller->setDelegate(delegate);

    const auto show = [&](const char* orderNo) {
        VeltraneParams request = order(orderNo);
        controller->show(request);
        host->view()->addSubview(controller->mWebView());
        const auto finishedBefore = controller->finished.size();
        EXPECT_TRUE(runUntil([&] { return controller->finished.size() > finishedBefore; }));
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
        ASSERT_TRUE(runUntil([&] { return controller->finishedAt("/challenge?checktoken="); }));
        ASSERT_TRUE(evaluate(*webView, "document.getElementById('approve').click(); 'pressed'"));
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
        ASSERT_TRUE(evaluate(*webView, "document.getElementById('cancel').click(); 'pressed'"));
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 4; }));
        EXPECT_EQ(delegate->records[3]->retcode, "A0002");
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), before);
    }
    root_->dismiss(false);
}

}  // namespace
}  // namespace veltrane
