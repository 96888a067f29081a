// The page controllers authorizing off the main thread, headless: the main thread is free while the
// gateway answers, and the page's messages meanwhile are dropped: one page, one payment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "PageTestSupport.h"
#include "support/TestSupport.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/platform/headless.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using web::ScriptValue;

// A gateway whose authorizations wait until the test lets them answer ("00", no redirect).
struct HeldGateway {
    // Guards orders and open, which the thread running auth() and the test's thread both touch.
    std::mutex mutex;
    // Two kinds of waiter share this variable: auth() waits for open, the test waits for arrivals.
    // That is why the notifiers use notify_all; notify_one could wake the waiter whose condition
    // has not changed.
    std::condition_variable changed;
    std::vector<std::string> orders;  // the order number of each authorization that came
    // Nothing sets it back to false, so an authorization that comes after release() answers at
    // once.
    bool open = false;

    // Has no time limit: the calling thread stays blocked until release() runs.
    void waitUntilOpen() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::size_t arrived() {
        const std::lock_guard lock(mutex);
        return orders.size();
    }
    // Returns false when 10 seconds pass first, so a message that never reaches the gateway fails
    // the test instead of hanging it. More arrivals than count also satisfy it.
    bool waitForArrivals(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return orders.size() >= count; });
    }
};

// Replaces auth() so that no network is involved. It shares ownership of the gateway, which
// therefore stays valid for a call still running when the fixture is gone.
class HeldClient : public Veltrane {
public:
    explicit HeldClient(std::shared_ptr<HeldGateway> gateway)
        : Veltrane(std::string()), gateway_(std::move(gateway)) {}

    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams) override {
        {
            // The inner block gives the mutex back before waitUntilOpen() locks it again; a
            // std::mutex is not recursive, so holding it across that call would deadlock.
            // Recording comes before the wait, so waitForArrivals() can see an authorization that
            // is still held.
            const std::lock_guard lock(gateway_->mutex);
            gateway_->orders.push_back(veltraneParams.orderNo);
            gateway_->changed.notify_all();
        }
        gateway_->waitUntilOpen();
        auto reply = std::make_shared<VeltraneReturnArgs>();
        reply->retcode = "00";
        // The order number goes into the reply so that a test can tell which of its messages was
        // paid.
        reply->resultCode = "approved " + veltraneParams.orderNo;
        return reply;
    }

private:
    std::shared_ptr<HeldGateway> gateway_;
};

class AsyncPage : public ::testing::Test {
protected:
    void SetUp() override { headless::install(); }
    // Runs after a failed ASSERT too, so a test that stops early does not leave an authorization
    // blocked. For a test that has already released the gateway it changes nothing.
    void TearDown() override { gateway->release(); }

    // The console's markers of a page flow, in the order printed.
    std::vector<std::string> markers() const {
        // Keeps whole lines, matched by their beginning. No marker is the beginning of another, so
        // a line is added once at most.
        std::vector<std::string> found;
        for (const auto& line : console.lines()) {
            for (const char* marker : {">>> receive post", ">>> retcode ? ", "retrieveVeltraneResult",
                                       "vlrtn resultcode...", "close event"}) {
                if (line.starts_with(marker)) found.push_back(line);
            }
        }
        return found;
    }

    // Stays ahead of factory, because members are initialized in the order of declaration and the
    // factory's lambda copies this pointer.
    std::shared_ptr<HeldGateway> gateway = std::make_shared<HeldGateway>();
    ClientFactoryScope factory{[g = gateway] { return std::make_unique<HeldClient>(g); }};
    std::shared_ptr<test::RecordingResultDelegate> results =
        std::make_shared<test::RecordingResultDelegate>();
    test::Delegate2Scope delegate2Scope{results};
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    test::ConsoleCapture console;
};

TEST_F(AsyncPage, MessagesDuringAndAfterTheAuthorizationAreDropped) {
    std::shared_ptr<web::WebView> webView;
    {
        const auto page = std::make_shared<ViewController>();
        page->setAuthorizesOffMainThread(true);
        root->present(page, true);
        webView = page->webView();
    }
    // ASSERT_TRUE needs a function returning void, and its failure leaves just this lambda, not
    // the test. A true result means the message was delivered, not that the page acted on it: the
    // dropped messages below give true as well.
    const auto post = [&](const char* body) {
        ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText(body)));
    };
    post("orderNumber=A-1");
    ASSERT_TRUE(gateway->waitForArrivals(1));
    // The main thread is free: the page's next messages come while the gateway holds the reply.
    post("close");
    post("orderNumber=A-2");
    EXPECT_TRUE(results->results.empty());
    EXPECT_TRUE(root->presentedViewController()) << "still up while the authorization runs";

    // The reply reaches the results delegate only while the main loop turns, so runUntil() follows
    // the release.
    gateway->release();
    ASSERT_TRUE(headless::runUntil([&] { return results->results.size() == 1; }, 10s));
    post("orderNumber=A-3");
    // The condition is never true, so the loop runs for the full 50 ms and a wrongly started
    // second payment gets time to show up in the counts below.
    headless::runUntil([] { return false; }, 50ms);
    EXPECT_EQ(gateway->arrived(), 1u);
    EXPECT_EQ(results->results.size(), 1u);
    EXPECT_EQ(markers(), (std::vector<std::string>{
                             ">>> receive post from javascript..test message... orderNumber=A-1",
                             ">>> retcode ?  00",
                             "retrieveVeltraneResult",
                             "vlrtn resultcode... approved A-1",
                         }));
    const auto lines = console.lines();
    // The two are "close" and A-2, sent while the reply was held. A-3 came after the result and is
    // dropped without this line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "page message dropped: the page's payment is being authorized"),
              2);
    EXPECT_FALSE(root->presentedViewController());
}

TEST_F(AsyncPage, TheControllerOutlivesItsDismissalUntilTheReplyIsHandled) {
    // Watches the controller without keeping it alive. The test's own strong reference ends with
    // the block below.
    std::weak_ptr<ViewController> watched;
    std::shared_ptr<web::WebView> webView;
    {
        const auto page = std::make_shared<ViewController>();
        page->setAuthorizesOffMainThread(true);
        root->present(page, true);
        webView = page->webView();
        watched = page;
    }
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("orderNumber=B-1")));
    ASSERT_TRUE(gateway->waitForArrivals(1));
    root->dismiss(false);  // the customer closed the window
    EXPECT_FALSE(watched.expired());

    gateway->release();
    ASSERT_TRUE(headless::runUntil([&] { return results->results.size() == 1; }, 10s));
    EXPECT_EQ(results->results[0]->resultCode, "approved B-1") << "the app still hears the outcome";
    // The web view is the last object of the page that the test still holds. With it gone the
    // controller must be destroyed, which shows that the finished authorization left no reference
    // behind.
    webView.reset();
    EXPECT_TRUE(watched.expired());
}

class RecordingWebViewDelegate : public VeltraneWebViewControllerDelegate {
public:
    void veltraneWebViewControllerResponse(std::shared_ptr<VeltraneReturnArgs> record) override {
        records.push_back(std::move(record));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> records;
};

TEST_F(AsyncPage, TheEmbeddedControllerHandsTheReplyToItsDelegateAfterTheExchange) {
    const auto controller = std::make_shared<VeltraneWebViewController>();
    const auto delegate = std::make_shared<RecordingWebViewDelegate>();
    controller->setDelegate(delegate);
    EXPECT_FALSE(controller->authorizesOffMainThread()) << "off unless asked for";
    controller->setAuthorizesOffMainThread(true);
    const test::TempDir app;
    // The page is written into a temporary main bundle before show() runs, and both scopes last to
    // the end of the test.
    app.write("demo.html", "<html><body>pay</body></html>");
    const test::MainBundleScope bundle(app.path());
    VeltraneParams request;
    controller->show(request);
    const auto webView = controller->mWebView();
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("orderNumber=C-1")));
    // Sent without waiting for C-1 to arrive at the gateway: the second message must be dropped as
    // soon as the first is accepted, not just once the gateway has it.
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("orderNumber=C-2")));
    ASSERT_TRUE(gateway->waitForArrivals(1));
    EXPECT_TRUE(delegate->records.empty());
    // The web view stays visible while the reply is held and is hidden once the delegate has it,
    // as the last line checks.
    EXPECT_FALSE(webView->isHidden());

    gateway->release();
    ASSERT_TRUE(headless::runUntil([&] { return delegate->records.size() == 1; }, 10s));
    headless::runUntil([] { return false; }, 50ms);
    EXPECT_EQ(delegate->records.size(), 1u) << "the second message was no second payment";
    EXPECT_EQ(delegate->records[0]->resultCode, "approved C-1");
    EXPECT_EQ(gateway->arrived(), 1u);
    EXPECT_TRUE(webView->isHidden());
}

}  // namespace
}  // namespace veltrane
