#include "pages/PageAuthorizations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"

namespace veltrane::internal {
namespace {

using namespace std::chrono_literals;
using web::ScriptValue;

constexpr const char* kChallenge = "https://gw.test/challenge?checktoken=CHECK-SECRET-7";
constexpr const char* kReturnPage = "https://gw.test/acs/returnURL.jsp?checktoken=CHECK-SECRET-7";

web::URL url(const std::string& text) {
    return web::URL::fromString(text).value();
}

// A flow on the gateway's pages in a web view of the test's own, with what each step gave.
class GatewayFlow : public ::testing::Test {
protected:
    void SetUp() override {
        headless::install();
        flow->setPageEnded([ends = ends](Outcome outcome) { ends->push_back(outcome); });
        flow->newPage();
        flow->followGateway(*webView, url(kChallenge), "CHECK-SECRET-7");
    }
    void TearDown() override { test::expectCardDataMasked(console, {"CHECK-SECRET"}); }

    // Finishes a navigation at `address` and reads it when the flow takes it for its return page.
    bool arrive(const std::string& address) {
        EXPECT_TRUE(headless::finishNavigation(*webView, url(address)));
        if (!flow->readsReturnPage(*webView)) return false;
        flow->readReturnPage(*webView, owner);
        return true;
    }

    test::ConsoleCapture console;
    std::shared_ptr<int> owner = std::make_shared<int>(0);  // stands for the controller
    std::vector<std::string> returned;
    std::vector<std::string> delivered;
    int unread = 0;
    std::shared_ptr<std::vector<Outcome>> ends = std::make_shared<std::vector<Outcome>>();
    std::shared_ptr<web::WebView> webView =
        std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    std::unique_ptr<PageAuthorizations> flow = std::make_unique<PageAuthorizations>(PageAuthorizations::Steps{
        [this](std::shared_ptr<VeltraneReturnArgs> record) {
            flow->deliver(record, [&] { delivered.push_back(record->retcode); });
        },
        [](const VeltraneReturnArgs&) {}, [](const web::ScriptMessage&) {},
        [this](const std::string& text) { returned.push_back(text); }, [this] { ++unread; }});
};

TEST_F(GatewayFlow, OnlyThisPaymentsReturnPageInItsOwnWebViewIsRead) {
    const auto other = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    ASSERT_TRUE(headless::finishNavigation(*other, url(kReturnPage)));
    EXPECT_FALSE(flow->readsReturnPage(*other));
    EXPECT_TRUE(console.contains("return page not read: not in the web view of the payment"))
        << console.text();

    EXPECT_FALSE(arrive("https://evil.test/acs/returnURL.jsp?checktoken=CHECK-SECRET-7"));
    EXPECT_FALSE(arrive("https://gw.test/acs/returnURL.jsp?checktoken=ANOTHER-ORDER"));
    EXPECT_TRUE(headless::pendingScripts(*webView).empty());
    EXPECT_TRUE(flow->paymentUnderWay()) << "the flow waits on as for an unfinished page";

    ASSERT_TRUE(arrive(kReturnPage));
    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
    EXPECT_EQ(returned, std::vector<std::string>{"retcode=00"});
}

TEST_F(GatewayFlow, AReturnPageThatDoesNotAnswerInTimeEndsThePaymentAsUnknown) {
    const auto previous = setReturnPageDeadline(50ms);
    ASSERT_TRUE(arrive(kReturnPage));
    ASSERT_TRUE(headless::runUntil([&] { return !delivered.empty(); }, 20s));
    setReturnPageDeadline(previous);
    EXPECT_EQ(delivered, std::vector<std::string>{std::string(codes::kReturnPageTimedOut)});
    EXPECT_TRUE(
        console.contains("no result from the gateway's pages: returnRST() did not answer in time; "
                         "the outcome is unknown, its journal entry stays"))
        << console.text();
    flow->tellEnd();
    EXPECT_EQ(*ends, std::vector<Outcome>{Outcome::unknown});

    // Its answer, when it comes at last, settles nothing.
    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
    EXPECT_TRUE(returned.empty());
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(GatewayFlow, AnAnswerFromADocumentThatReplacedTheReturnPageIsNotRead) {
    ASSERT_TRUE(arrive(kReturnPage));
    // The page went elsewhere while the script ran; the engine answers from there.
    ASSERT_TRUE(headless::finishNavigation(
        *webView, url("https://evil.test/acs/returnURL.jsp?checktoken=CHECK-SECRET-7")));
    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
    EXPECT_TRUE(returned.empty());
    EXPECT_TRUE(console.contains("return page not read: not the gateway's origin (once the script had run)"))
        << console.text();
    // The genuine one still settles the payment.
    ASSERT_TRUE(arrive(kReturnPage));
    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=G51")));
    EXPECT_EQ(returned, std::vector<std::string>{"retcode=G51"});
}

TEST_F(GatewayFlow, CancellingOnTheGatewaysPagesEndsThePaymentAsUnknown) {
    flow->cancel();
    EXPECT_EQ(delivered, std::vector<std::string>{std::string(codes::kReturnPageTimedOut)});
    EXPECT_FALSE(flow->paymentUnderWay());
    flow->cancel();  // nothing is under way any more
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(arrive(kReturnPage)) << "the payment has ended";
}

TEST_F(GatewayFlow, TheControllerGoneAnswersNothing) {
    const auto previous = setReturnPageDeadline(50ms);
    ASSERT_TRUE(arrive(kReturnPage));
    owner.reset();
    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
    headless::runUntil([] { return false; }, 200ms);  // past the deadline
    setReturnPageDeadline(previous);
    EXPECT_TRUE(returned.empty());
    EXPECT_TRUE(delivered.empty());
}

// Each page tells its end once, however it ended, and only after the controller asks.
TEST(PageEnd, EachPageTellsHowItEndedOnce) {
    headless::install();
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    const auto record = [](std::string retcode) {
        auto r = std::make_shared<VeltraneReturnArgs>();
        r->retcode = std::move(retcode);
        return r;
    };
    enum class End {
        close,
        closeOnTheGateway,
        approved,
        declined,
        destroyed,
        destroyedOnTheGateway,
        nextPage
    };
    const struct {
        End end;
        std::vector<Outcome> told;
    } cases[] = {
        {End::close, {Outcome::cancelled}},
        {End::closeOnTheGateway, {Outcome::unknown}},
        {End::approved, {Outcome::approved}},
        {End::declined, {Outcome::declined}},
        {End::destroyed, {Outcome::cancelled}},
        {End::destroyedOnTheGateway, {Outcome::unknown}},
        {End::nextPage, {Outcome::cancelled, Outcome::cancelled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        std::vector<Outcome> told;
        auto flow = std::make_unique<PageAuthorizations>(PageAuthorizations::Steps{});
        flow->setPageEnded([&told](Outcome outcome) { told.push_back(outcome); });
        flow->newPage();
        const bool onTheGateway = c.end == End::closeOnTheGateway || c.end == End::destroyedOnTheGateway;
        if (onTheGateway) flow->followGateway(*webView, url(kChallenge), "CHECK-SECRET-7");
        switch (c.end) {
            case End::close:
            case End::closeOnTheGateway:
                flow->close();
                break;
            case End::approved:
                flow->deliver(record("00"), [] {});
                break;
            case End::declined:
                flow->deliver(record("G51"), [] {});
                break;
            case End::destroyed:
            case End::destroyedOnTheGateway:
                flow.reset();
                break;
            case End::nextPage:
                flow->newPage();
                break;
        }
        if (flow) {
            if (c.end != End::nextPage) {
                EXPECT_TRUE(told.empty()) << "told once the page is off screen";
            }
            flow->tellEnd();
            flow->tellEnd();
            flow->close();  // an ended page ends no more; the next page ends as closed
            flow->tellEnd();
            flow.reset();
        }
        EXPECT_EQ(told, c.told);
    }
    // A controller that never opened a page tells nothing.
    std::vector<Outcome> told;
    {
        PageAuthorizations flow(PageAuthorizations::Steps{});
        flow.setPageEnded([&told](Outcome outcome) { told.push_back(outcome); });
        flow.close();
        flow.tellEnd();
    }
    EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace veltrane::internal
