// What the e2e tests of the page controllers share: the customer's moves in the real engine
// (Toolkit.h), the fixture of an app with its sandbox gateway and both controllers, a hostile site
// on another loopback origin, and a client whose gateway replies redirect elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Toolkit.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/codes.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::e2e {

namespace card = sandbox::card;
using sandbox::RequestKind;
using namespace std::chrono_literals;

inline constexpr auto kPatience = 20s;
inline constexpr const char* kMerchant = "SANDBOX-USD";  // allows transaction tokens, asks for no CVC
inline constexpr const char* kTypedExpiry = "1129";      // typed as MM/YY ...
inline constexpr const char* kExpiry = "2911";           // ... posted as YYMM

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool runUntil(const std::function<bool()>& done) {
    return toolkit.runUntil(done, kPatience);
}
inline void settle() {
    toolkit.runUntil([] { return false; }, 300ms);
}

// The text `script` yields in `webView`, or none.
inline std::optional<std::string> evaluate(web::WebView& webView, const std::string& script) {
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
inline bool waitForElement(web::WebView& webView, const std::string& selector) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate(webView, "document.querySelector('" + selector + "') ? 'yes' : 'no'") == "yes")
            return true;
        toolkit.runUntil([] { return false; }, 50ms);
    }
    return false;
}

// Plays the customer on the payment page: types the card and its expiry, then presses Pay.
inline void payWithCard(web::WebView& webView, std::string_view cardNumber, int presses = 1) {
    ASSERT_TRUE(waitForElement(webView, "#card-number"));
    ASSERT_TRUE(evaluate(
        webView, readFile(std::filesystem::path(VELTRANE_PAGE_SUPPORT_DIR) / "driver.js") + "; 'ok'"));
    std::string steps = "PageDriver.step({type: '#card-number', text: '" + std::string(cardNumber) + "'});" +
                        "PageDriver.step({type: '#card-expiry', text: '" + kTypedExpiry + "'});";
    for (int i = 0; i < presses; ++i) steps += "document.getElementById('pay').click();";
    ASSERT_EQ(evaluate(webView, steps + "'typed'"), "typed");
}

inline void press(web::WebView& webView, const std::string& id) {
    ASSERT_TRUE(waitForElement(webView, "#" + id));
    ASSERT_EQ(evaluate(webView, "document.getElementById('" + id + "').click(); 'pressed'"), "pressed");
}

// A script that posts the data message of a payment page for `orderNo` paid with `cardNumber`
// from the document it runs in.
inline std::string pageMessageScript(const std::string& orderNo, std::string_view cardNumber,
                                     const char* amount = "1500", const char* depositFlag = "0") {
    return std::string("window.webkit.messageHandlers.ToApp.postMessage('trxType=1&merid=") + kMerchant +
           "&amount=" + amount + "&orderNumber=" + orderNo + "&card=" + std::string(cardNumber) +
           "&expiration=" + kExpiry + "&cvc=&depositFlag=" + depositFlag + "&trxTokenFlag=1'); 'posted'";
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

// The fixture of both ways to authorize: on the main thread (the default) and off it.
class PageFlows : public ::testing::Test {
protected:
    virtual bool offMainThread() const = 0;

    void SetUp() override {
        ASSERT_TRUE(startToolkit()) << "the e2e tests need a display: run them under xvfb-run";
        // As an app that opts in: every page here opens in a prepared web process (the backend
        // tests hold the same page-trust properties for web views made cold).
        web::prepareWebProcess();
        ASSERT_TRUE(runUntil([] { return toolkit.hasPreparedWebProcess(); }));
        sandbox_.writeConfiguration(app_.path());
        previousSdk_ = Bundle::sdk().bundlePath();
        Bundle::setSdk(VELTRANE_RESOURCES_DIR);
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        previousDelegate2_ = delegate2();
        coordinator_.delegate = results_;
        coordinator_.authorizesOffMainThread = offMainThread();
    }
    void TearDown() override {
        root_->dismiss(false);
        setDelegate2(previousDelegate2_);
        Bundle::setSdk(previousSdk_);
        test::expectCardDataMasked(
            console_, {std::string(card::kApprove), std::string(card::kDecline),
                       std::string(card::kChallenge), std::string(card::kSlow), std::string("=") + kExpiry});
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

    // The embedded page as a host places it: a controller handing its records to `embeddedRecords_`,
    // whose web views go into a host controller presented over the root.
    std::shared_ptr<VeltraneWebViewController> embeddedController() {
        root_->present(host_, false);
        auto controller = std::make_shared<VeltraneWebViewController>();
        controller->setDelegate(embeddedRecords_);
        controller->setAuthorizesOffMainThread(offMainThread());
        return controller;
    }
    // `controller`'s new web view for `request`, placed in the host.
    std::shared_ptr<web::WebView> showEmbedded(VeltraneWebViewController& controller,
                                               VeltraneParams request) {
        controller.show(request);
        host_->view()->addSubview(controller.mWebView());
        return controller.mWebView();
    }

    // Long enough for a busy machine's web process to paint while the gateway holds its answer,
    // and within the patient transport's 10 s idle timeout.
    static sandbox::Options slowCardInEightSeconds() {
        sandbox::Options options;
        options.slowCardDelay = 8s;
        return options;
    }

    test::ConsoleCapture console_;
    test::TransportScope transport_;  // idle 1 s: the slow card times out
    sandbox::Sandbox sandbox_{slowCardInEightSeconds()};
    test::TempDir app_;
    test::MainBundleScope bundle_{app_.path()};
    std::filesystem::path previousSdk_;
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>(ui::Rect{0, 0, 480, 800});
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<RecordingResultDelegate> results_ = std::make_shared<RecordingResultDelegate>();
    std::shared_ptr<ProcessResultDelegate> previousDelegate2_;
    AppCoordinator coordinator_;
    std::shared_ptr<ui::ViewController> host_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<RecordingWebViewDelegate> embeddedRecords_ = std::make_shared<RecordingWebViewDelegate>();
};

// A page of another loopback origin that speaks as the SDK's would: on load it posts a data message
// with an amount, an order and a capture of its own, and it offers a forged result.
class HostileSite : public test::LoopbackServer {
public:
    static constexpr const char* kOrder = "EVIL-1";

    explicit HostileSite(std::string host = "127.0.0.1") : LoopbackServer(std::move(host)) {
        server().Get("/pay", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                "<script>function returnRST() { return "
                "'retcode=00&trxtoken=FORGED&maskpan=FORGED&R34=FORGED&resultCode=ok'; }" +
                    postScript() + "</script><p>hostile</p>",
                "text/html");
        });
        server().set_keep_alive_max_count(1);
    }

    // A script that posts the attacker's data message from the document it runs in.
    static std::string postScript() { return pageMessageScript(kOrder, card::kApprove, "999900", "1"); }
};

// A gateway reply whose redirect address is no payment's: a local file that would forge a result.
class RedirectingClient : public Veltrane {
public:
    explicit RedirectingClient(std::string redirect) : redirect_(std::move(redirect)) {}
    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams) override {
        auto reply = Veltrane::auth(veltraneParams);
        reply->redirectUrl = redirect_;
        return reply;
    }

private:
    std::string redirect_;
};

}  // namespace veltrane::e2e
