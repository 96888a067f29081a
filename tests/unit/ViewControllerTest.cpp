#include "veltrane/ViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PageTestSupport.h"
#include "pages/PageDeadline.h"
#include "support/TestSupport.h"
#include "veltrane/Bundle.h"
#include "veltrane/platform/headless.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using web::ScriptValue;

// The same digits stand in the posted message, so a search of the console for this value finds any
// unmasked print of it. The expected records show it as 411111******1111.
constexpr const char* kCard = "4111111111111111";
// The keys are the page's own and differ from the request's field names: trxType becomes
// transType, merid becomes storeID, orderNumber becomes orderNo and card becomes creditCard. The
// expiration 2812 is the value that later shows up as Expiry in records delivered from the return
// page.
constexpr const char* kDataMessage =
    "trxType=1&merid=SHOP-1&amount=1500&orderNumber=A-1&card=4111111111111111&expiration=2812&orderdesc=Tea"
    "&currency=TWD&cvc=987&depositFlag=0&trxTokenFlag=1&queryFlag=1";
// What makes this a return page is returnURL.jsp in the path. The match is case-sensitive and a
// query does not count, as two cases of the table show.
constexpr const char* kReturnPage = "https://gateway.test/pay/returnURL.jsp?checktoken=CHECK-SECRET-7";
// What a page that is not the SDK's posts: an amount, an order and a capture of its own.
constexpr const char* kHostileMessage =
    "trxType=1&merid=SHOP-1&amount=999900&orderNumber=EVIL-1&card=4111111111111111&expiration=2812&cvc=987"
    "&depositFlag=1";

// The result is unwrapped without a check, so pass only text that forms a URL. The address that
// must fail to parse, "not a url", reaches the controller through a gateway reply instead.
web::URL url(const std::string& text) {
    return web::URL::fromString(text).value();
}

// One event of a flow, as the page, the network or the return page's script plays it.
struct Step {
    // The kind decides how `text` is read: a message body for the posts, an address for `finish`,
    // the script's value for the answers. `postNotText` and `failEvaluation` ignore it and use
    // fixed content, so their steps pass an empty string.
    enum class Kind { post, postFromFrame, postNotText, finish, answer, answerNotText, failEvaluation } kind;
    std::string text;
};
Step post(std::string body) {
    return {Step::Kind::post, std::move(body)};
}
// A message from a frame of another origin inside the page.
Step postFromFrame(std::string body) {
    return {Step::Kind::postFromFrame, std::move(body)};
}
Step finish(std::string address) {
    return {Step::Kind::finish, std::move(address)};
}
Step answer(std::string text) {
    return {Step::Kind::answer, std::move(text)};
}

class HostedPage : public ::testing::Test {
protected:
    // GoogleTest constructs the fixture's members before it calls this, so their constructors run
    // before the headless platform is installed by this test.
    void SetUp() override { headless::install(); }

    // Plays on `webView`, which the test keeps: the page may be gone by then. With an authorization
    // off the main thread, a data message's step ends once its reply has been handled.
    void play(web::WebView& webView, const Step& step, const test::ConsoleCapture& console,
              bool offMainThread) {
        // The ASSERT macros below return from `play` only. After a failed step the caller still
        // plays the remaining ones, so the first failure reported is the one to look at.
        switch (step.kind) {
            case Step::Kind::post: {
                const auto count = [&](std::string_view start) {
                    // Held in one local so that both iterators come from the same sequence.
                    const auto lines = console.lines();
                    return std::count_if(lines.begin(), lines.end(),
                                         [&](const std::string& line) { return line.starts_with(start); });
                };
                const auto replies = [&] { return count(">>> retcode ? "); };
                // Both counts are taken before posting, because the console holds the lines of
                // earlier steps too and a reply may arrive before the wait begins. In a flow of
                // two posts, the first moves replies from 0 to 1; the second would have to move
                // them from 1 to 2.
                const auto before = replies();
                const auto received = count(">>> receive post");
                ASSERT_TRUE(headless::postScriptMessage(webView, "ToApp", ScriptValue::fromText(step.text)));
                // A message the page flow dropped, or that found no controller, has no reply to wait for.
                if (offMainThread && step.text != "close" && count(">>> receive post") > received) {
                    // The next step may depend on the redirect this reply loads, so playing it
                    // earlier would make the flow's outcome a matter of timing. A reply that never
                    // comes fails the step after ten seconds.
                    ASSERT_TRUE(headless::runUntil([&] { return replies() > before; }, 10s));
                }
                break;
            }
            case Step::Kind::postFromFrame:
                ASSERT_TRUE(headless::postScriptMessage(webView, "ToApp", ScriptValue::fromText(step.text),
                                                        {false, {"https", "evil.test", 0}}));
                break;
            case Step::Kind::postNotText:
                // The content is a complete payment message, so if nothing is authorized it is the
                // type of the value that stopped it, not a missing field.
                ASSERT_TRUE(
                    headless::postScriptMessage(webView, "ToApp", ScriptValue::notText(kDataMessage)));
                break;
            case Step::Kind::finish:
                ASSERT_TRUE(headless::finishNavigation(webView, url(step.text)));
                break;
            case Step::Kind::answer:
                ASSERT_TRUE(headless::answerScriptEvaluation(webView, ScriptValue::fromText(step.text)));
                break;
            case Step::Kind::answerNotText:
                ASSERT_TRUE(headless::answerScriptEvaluation(webView, ScriptValue::notText(step.text)));
                break;
            case Step::Kind::failEvaluation:
                ASSERT_TRUE(headless::failScriptEvaluation(webView, {"ReferenceError: returnRST"}));
                break;
        }
    }

    // Also true when nothing was ever presented, so it tells something about a flow only once a
    // page is up.
    bool dismissed() const { return root->presentedViewController() == nullptr; }

    // Each record becomes one line of text, so the table can state a whole result as a string and
    // a failure prints it readably. The order of delivery is kept, and a second delivery shows as
    // an extra entry.
    std::vector<std::string> delivered() const {
        std::vector<std::string> records;
        for (const auto& record : results->results) records.push_back(test::describeRecord(*record));
        return records;
    }

    test::ScriptedGatewayScope gatewayScope;
    std::shared_ptr<test::RecordingResultDelegate> results =
        std::make_shared<test::RecordingResultDelegate>();
    // Must stay below `results`: members are initialized in declaration order and this one takes
    // the delegate in its initializer. Destruction runs the other way, so the scope ends while the
    // delegate still exists.
    test::Delegate2Scope delegate2Scope{results};
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
};

TEST_F(HostedPage, FlowsEndAsTheirStateTableSays) {
    auto withToken = test::ScriptedGateway::approvalWithToken();
    withToken.authCode = "A1";  // not copied into the record
    const auto challenge = test::ScriptedGateway::challenge();
    const auto declined = [] {
        auto r = test::ScriptedGateway::reply("G51");
        r.resultCode = "declined";
        return r;
    }();

    const struct {
        const char* name;
        std::vector<VeltraneReturnArgs> replies;
        std::vector<Step> steps;
        std::size_t authorizations;
        std::vector<std::string> loaded;
        std::vector<std::string> records;
        bool dismissed;
        const char* line;  // a console line the flow prints, or null
    } cases[] = {
        {"reply without redirect is delivered at once",
         {withToken},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=00 trxToken=TOKEN-SECRET-1 MaskPan=411111******1111 Expiry=2812 resultCode=approved"},
         true,
         nullptr},
        {"a failed authorization is delivered like a success",
         {declined},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=G51 trxToken= MaskPan= Expiry= resultCode=declined"},
         true,
         nullptr},
        {"reply with redirect follows the gateway, the return page delivers",
         {challenge},
         {post(kDataMessage), finish("https://gateway.test/challenge?checktoken=CHECK-SECRET-7"),
          finish(kReturnPage),
          answer("retcode=00&trxtoken=TOKEN-SECRET-2&maskpan=411111******1111&resultCode=ok&R35=0101&R34=x")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken=TOKEN-SECRET-2 MaskPan=411111******1111 Expiry=2812 resultCode=ok"},
         true,
         "match condition "},
        {"a redirect address with a query still gets ?checktoken=",
         {test::ScriptedGateway::reply("00", "https://gateway.test/c?lang=en", "CHECK-SECRET-7")},
         {post(kDataMessage)},
         1,
         {"https://gateway.test/c?lang=en?checktoken=CHECK-SECRET-7"},
         {},
         false,
         nullptr},
        {"returnURL.jsp in the query is no return page",
         {challenge},
         {post(kDataMessage), finish("https://evil.test/done?next=returnURL.jsp")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: the marker is not in its path"},
        {"a return page not reached from the gateway's redirect is not read",
         {},
         {finish("https://evil.test/returnURL.jsp")},
         0,
         {},
         {},
         false,
         "return page not read: it was not reached from the gateway's redirect"},
        {"a foreign page the web view went to cannot pay",
         {},
         {finish("https://evil.test/pay"), post(kHostileMessage)},
         0,
         {},
         {},
         false,
         "page message dropped: from another document than the payment page (https://evil.test)"},
        {"a frame inside the page cannot pay or close it",
         {},
         {postFromFrame(kHostileMessage), postFromFrame("close")},
         0,
         {},
         {},
         false,
         "page message dropped: from a frame inside the page (https://evil.test)"},
        {"the gateway's challenge page cannot pay again",
         {challenge},
         {post(kDataMessage), finish("https://gateway.test/challenge?checktoken=CHECK-SECRET-7"),
          post(kHostileMessage), finish(kReturnPage), answer("retcode=00&resultCode=ok")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken= MaskPan= Expiry=2812 resultCode=ok"},
         true,
         "page message dropped: from another document than the payment page (https://gateway.test)"},
        {"a file: redirect delivers the gateway's decline as it is",
         {test::ScriptedGateway::reply("G11", "file:///tmp/returnURL.jsp.html", "CHECK-SECRET-7")},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=G11 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is refused, the gateway's page is not shown (G11): "
         "file:///tmp/returnURL.jsp.html?checktoken=****"},
        {"a data: redirect is no approval: the challenge was not shown",
         {test::ScriptedGateway::reply("00", "data://x/returnURL.jsp", "CHECK-SECRET-7")},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is refused, the gateway's page is not shown (V0005)"},
        {"a javascript: redirect is no approval",
         {test::ScriptedGateway::reply("00", "javascript://x/%0areturnRST()", "CHECK-SECRET-7")},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is refused"},
        {"a redirect without a check token is no approval",
         {test::ScriptedGateway::reply("00", "https://gateway.test/challenge", "")},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address has no check token"},
        // Only the gateway's return page of this payment is read; any other waits as an unfinished
        // page would, and the genuine one still settles the payment after it.
        {"a foreign origin's return page is not read",
         {challenge},
         {post(kDataMessage), finish("https://evil.test/acs/returnURL.jsp?checktoken=CHECK-SECRET-7")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: not the gateway's origin"},
        {"a foreign port of the gateway's host is another origin",
         {challenge},
         {post(kDataMessage), finish("https://gateway.test:8443/returnURL.jsp?checktoken=CHECK-SECRET-7")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: not the gateway's origin"},
        {"another order's genuine return page is not read",
         {challenge},
         {post(kDataMessage), finish("https://gateway.test/pay/returnURL.jsp?checktoken=OTHER-ORDER")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: it is another payment's (its check token differs)"},
        {"a return page that names no check token is not read",
         {challenge},
         {post(kDataMessage),
          finish("https://gateway.test/pay/returnURL.jsp?order=A-1#checktoken=CHECK-SECRET-7")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: it carries no check token"},
        {"a return page with a second check token is not read",
         {challenge},
         {post(kDataMessage),
          finish("https://gateway.test/pay/returnURL.jsp?checktoken=OTHER-ORDER&checktoken=CHECK-SECRET-7")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: it carries more than one check token"},
        {"after a forged approval the genuine decline settles the payment",
         {challenge},
         {post(kDataMessage), finish("https://evil.test/acs/returnURL.jsp?checktoken=CHECK-SECRET-7"),
          finish(kReturnPage), answer("retcode=G51&resultCode=declined")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=G51 trxToken= MaskPan= Expiry=2812 resultCode=declined"},
         true,
         "return page not read: not the gateway's origin"},
        {"returnurl.jsp in another case is no return page",
         {},
         {finish("https://gateway.test/returnurl.jsp")},
         0,
         {},
         {},
         false,
         nullptr},
        {"close dismisses without a result", {}, {post("close")}, 0, {}, {}, true, "close event"},
        {"Close is a data message of defaults",
         {},
         {post("Close")},
         1,
         {},
         {"retcode=00 trxToken= MaskPan= Expiry= resultCode="},
         true,
         nullptr},
        {"close with a trailing space is a data message",
         {},
         {post("close ")},
         1,
         {},
         {"retcode=00 trxToken= MaskPan= Expiry= resultCode="},
         true,
         nullptr},
        {"a message that is not text is ignored",
         {},
         {{Step::Kind::postNotText, ""}},
         0,
         {},
         {},
         false,
         "page message is not text: ignored"},
        {"a failed evaluation ends without a result",
         {challenge},
         {post(kDataMessage), finish(kReturnPage), {Step::Kind::failEvaluation, ""}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         true,
         "no result from the return page: returnRST() failed"},
        {"an evaluation that is not text ends without a result",
         {challenge},
         {post(kDataMessage), finish(kReturnPage), {Step::Kind::answerNotText, R"({"retcode":"00"})"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         true,
         "no result from the return page: returnRST() gave a value that is not text"},
        {"a redirect that forms no URL is no approval",
         {test::ScriptedGateway::reply("00", "not a url", "CHECK-SECRET-7")},
         {post(kDataMessage)},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is not a URL, the gateway's page is not shown (V0005): not a url?checktoken=****"},
        {"a second data message is no second payment",
         {challenge, challenge},
         {post(kDataMessage), post(kDataMessage)},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "page message dropped: the page has had its one payment"},
        {"a fresh page's message without expiration leaves expiry empty",
         {challenge},
         {post("amount=100"), finish(kReturnPage), answer("retcode=00&expiration=0101&Expiry=0101&R35=0101")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken= MaskPan= Expiry= resultCode="},
         true,
         nullptr},
        {"expiry is the one payment's, whatever is posted after it",
         {challenge, challenge},
         {post(kDataMessage), post("amount=100&expiration=0330"), finish(kReturnPage),
          answer("retcode=00&R35=0101")},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken= MaskPan= Expiry=2812 resultCode="},
         true,
         nullptr},
    };
    // The same table whether the authorization blocks the main thread or runs off it.
    for (const bool offMainThread : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (offMainThread ? ", off the main thread" : ""));
            test::ConsoleCapture lines;
            gatewayScope.gateway->requests.clear();
            gatewayScope.gateway->replies.assign(c.replies.begin(), c.replies.end());
            results->results.clear();
            root->dismiss(false);
            std::shared_ptr<web::WebView> webView;
            {
                const auto page = std::make_shared<ViewController>();
                EXPECT_FALSE(page->authorizesOffMainThread()) << "off unless asked for";
                page->setAuthorizesOffMainThread(offMainThread);
                root->present(page, true);
                webView = page->webView();
            }

            for (const Step& step : c.steps) play(*webView, step, lines, offMainThread);
            EXPECT_EQ(gatewayScope.gateway->requests.size(), c.authorizations);
            EXPECT_EQ(test::loadedAddresses(*webView), c.loaded);
            EXPECT_EQ(delivered(), c.records);
            EXPECT_EQ(dismissed(), c.dismissed);
            if (c.dismissed) {
                const auto last = headless::transitions().back();
                EXPECT_EQ(last.kind, headless::Transition::Kind::dismiss);
                EXPECT_TRUE(last.animated);
            }
            if (c.line) {
                EXPECT_TRUE(lines.contains(c.line)) << lines.text();
            }
            test::expectCardDataMasked(lines, {kCard, "TOKEN-SECRET", "CHECK-SECRET"});
            for (const auto& request : gatewayScope.gateway->requests) {
                EXPECT_NE(request.amount, "999900") << "no page but the SDK's may pay";
            }
        }
}

// However the page ends, its notice comes once, after it is off screen, with how it ended; and a
// payment stuck on the gateway's pages ends as unknown, dismissed.
TEST_F(HostedPage, EveryEndOfThePageIsToldOnceAfterItIsOffScreen) {
    const auto previous = internal::setReturnPageDeadline(50ms);
    enum class App { nothing, dismisses, cancels, waits, losesItsWebProcess };
    const struct {
        const char* name;
        std::vector<VeltraneReturnArgs> replies;
        std::vector<Step> steps;
        App app;
        std::vector<std::string> records;
        Outcome told;
    } cases[] = {
        {"the customer closes the page", {}, {post("close")}, App::nothing, {}, Outcome::cancelled},
        {"the app dismisses the page", {}, {}, App::dismisses, {}, Outcome::cancelled},
        {"an approval",
         {test::ScriptedGateway::approvalWithToken()},
         {post(kDataMessage)},
         App::nothing,
         {"retcode=00 trxToken=TOKEN-SECRET-1 MaskPan=411111******1111 Expiry=2812 resultCode=approved"},
         Outcome::approved},
        {"the gateway's decline on its return page",
         {test::ScriptedGateway::challenge()},
         {post(kDataMessage), finish(kReturnPage), answer("retcode=G51")},
         App::nothing,
         {"retcode=G51 trxToken= MaskPan= Expiry=2812 resultCode="},
         Outcome::declined},
        {"the app dismisses the page on the gateway's pages",
         {test::ScriptedGateway::challenge()},
         {post(kDataMessage)},
         App::dismisses,
         {},
         Outcome::unknown},
        {"the app cancels on the gateway's pages",
         {test::ScriptedGateway::challenge()},
         {post(kDataMessage)},
         App::cancels,
         {"retcode=V0006 trxToken= MaskPan= Expiry= resultCode="},
         Outcome::unknown},
        {"the web process goes before the payment", {}, {}, App::losesItsWebProcess, {}, Outcome::cancelled},
        {"the web process goes on the gateway's pages",
         {test::ScriptedGateway::challenge()},
         {post(kDataMessage)},
         App::losesItsWebProcess,
         {},
         Outcome::unknown},
        {"a return page that never answers",
         {test::ScriptedGateway::challenge()},
         {post(kDataMessage), finish(kReturnPage)},
         App::waits,
         {"retcode=V0006 trxToken= MaskPan= Expiry= resultCode="},
         Outcome::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture lines;
        gatewayScope.gateway->replies.assign(c.replies.begin(), c.replies.end());
        results->results.clear();
        root->dismiss(false);
        std::vector<std::pair<Outcome, bool>> told;  // with whether the page was still on screen
        std::shared_ptr<web::WebView> webView;
        std::weak_ptr<ViewController> watch;
        {
            const auto page = std::make_shared<ViewController>();
            page->setPageEnded([&](Outcome outcome) { told.emplace_back(outcome, !dismissed()); });
            root->present(page, true);
            webView = page->webView();
            watch = page;
        }
        for (const Step& step : c.steps) play(*webView, step, lines, false);
        switch (c.app) {
            case App::nothing:
                break;
            case App::dismisses:
                root->dismiss(true);
                break;
            case App::cancels:
                watch.lock()->cancelAuthorization();
                break;
            case App::losesItsWebProcess:
                ASSERT_TRUE(headless::terminateWebProcess(*webView));
                break;
            case App::waits:
                EXPECT_TRUE(headless::runUntil([&] { return !results->results.empty(); }, 20s));
                EXPECT_TRUE(
                    lines.contains("no result from the gateway's pages: returnRST() did not answer in time"))
                    << lines.text();
                break;
        }
        EXPECT_EQ(delivered(), c.records);
        EXPECT_TRUE(dismissed());
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(told, (std::vector<std::pair<Outcome, bool>>{{c.told, false}}));
        // A late answer of a page that is gone changes nothing.
        if (!headless::pendingScripts(*webView).empty()) {
            EXPECT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
        }
        EXPECT_EQ(delivered(), c.records);
        test::expectCardDataMasked(lines, {kCard, "TOKEN-SECRET", "CHECK-SECRET"});
    }
    internal::setReturnPageDeadline(previous);
}

TEST_F(HostedPage, ADataMessageBecomesTheAuthorizedRequest) {
    const auto page = std::make_shared<ViewController>();
    root->present(page, true);
    test::ConsoleCapture lines;
    // Repeated keys: the last wins; keys are exact; an item without "=" sets nothing.
    const std::string body =
        std::string(kDataMessage) + "&amount=2000&Amount=9&orderNo=X&e60=x&orderdesc&=v&storeID=Z";
    // Traced through the appended items: amount goes from 1500 to 2000, while Amount differs in
    // case and changes nothing. orderNo, storeID and e60 are request field names, not page keys,
    // so A-1 and SHOP-1 stay and e60 is empty. A bare orderdesc leaves Tea in place. Authorization
    // is on the main thread by default, so the request is recorded when this call returns.
    ASSERT_TRUE(headless::postScriptMessage(*page->webView(), "ToApp", ScriptValue::fromText(body)));

    ASSERT_EQ(gatewayScope.gateway->requests.size(), 1u);
    const VeltraneParams& r = gatewayScope.gateway->requests[0];
    // e03 is not in the message, so it must keep the value of a freshly built request, whatever
    // that is.
    const VeltraneParams defaults;
    const struct {
        const char* field;
        std::string actual;
        std::string expected;
    } fields[] = {
        {"transType", r.transType, "1"},
        {"storeID", r.storeID, "SHOP-1"},
        {"amount", r.amount, "2000"},
        {"orderNo", r.orderNo, "A-1"},
        {"creditCard", r.creditCard, kCard},
        {"expiration", r.expiration, "2812"},
        {"orderDesc", r.orderDesc, "Tea"},
        {"currency", r.currency, "TWD"},
        {"cvc", r.cvc, "987"},
        {"depositFlag", r.depositFlag, "0"},
        {"trxTokenFlag", r.trxTokenFlag, "1"},
        {"queryFlag", r.queryFlag, "1"},
        {"e60", r.e60, ""},
        {"e03", r.e03, defaults.e03},
        {"language", r.language, ""},
        {"trxToken", r.trxToken, ""},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        EXPECT_TRUE(f.actual == f.expected);  // compared quietly: the values hold card data
    }
    // The reply had no redirect and ended the presentation, but the test still holds the page, so
    // its expiry can be read afterwards.
    EXPECT_EQ(page->expiry(), "2812");
    EXPECT_TRUE(lines.contains(">>> receive post from javascript..test message... trxType=1&merid=SHOP-1"))
        << lines.text();
    EXPECT_TRUE(lines.contains(">>> retcode ?  00")) << lines.text();
    EXPECT_TRUE(lines.contains(">>> redirectUrl ?  ")) << lines.text();
    // The short values are searched with their equals sign, because bare digits such as 987 could
    // turn up in unrelated output.
    test::expectCardDataMasked(lines, {kCard, "=2812", "=987"});
}

TEST_F(HostedPage, LoadingTheViewLaysOutAndLoadsThePage) {
    const test::TempDir sdk;
    // The SDK path is global to the process. It is put back right after the page has loaded and
    // before the first ASSERT, so a failing check cannot leave later tests with a deleted
    // directory.
    const auto previousSdk = Bundle::sdk().bundlePath();
    Bundle::setSdk(sdk.path());
    test::ConsoleCapture lines;
    const auto page = std::make_shared<ViewController>();
    // Set before presenting, because presenting loads the page. The text is 16 bytes, 3 + 9 + 4,
    // which is the size the console summary must give.
    page->setHtml("<p>order A-1</p>");
    // The bar colours checked below belong to a navigation controller, so here the page is
    // presented inside one; the other tests present it directly.
    const auto navigation = ui::NavigationController::create(page);
    root->present(navigation, true);
    Bundle::setSdk(previousSdk);

    const auto& view = page->view();
    EXPECT_EQ(view->backgroundColor(), ui::Color::white());
    ASSERT_EQ(view->subviews().size(), 1u);
    EXPECT_EQ(view->subviews()[0], page->webView());
    EXPECT_FALSE(page->webView()->translatesAutoresizingMaskIntoConstraints());
    const auto& constraints = page->webView()->constraints();
    ASSERT_EQ(constraints.size(), 4u);
    // Constraints are compared by index, so this order is part of what is checked.
    const ui::Edge edges[] = {ui::Edge::top, ui::Edge::left, ui::Edge::bottom, ui::Edge::right};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(constraints[i].first.edge, edges[i]);
        // Each constraint ties the web view's own edge to the same edge of the parent's safe area,
        // with no gap. Swapping the two sides would let the page run under the system bars.
        EXPECT_FALSE(constraints[i].first.safeArea);
        EXPECT_EQ(constraints[i].second.view.lock(), view);
        EXPECT_TRUE(constraints[i].second.safeArea);
        EXPECT_EQ(constraints[i].second.edge, edges[i]);
        EXPECT_EQ(constraints[i].constant, 0);
    }
    EXPECT_EQ(page->navigationItem().leftBarButtonItem, page->backBarItem());
    EXPECT_EQ(page->navigationItem().rightBarButtonItem, page->forwardBarItem());
    EXPECT_EQ(page->backBarItem()->title(), "Backward");
    EXPECT_EQ(page->forwardBarItem()->title(), "Forward");
    EXPECT_EQ(navigation->navigationBar().barTintColor, ui::Color::systemBlue());
    EXPECT_EQ(navigation->navigationBar().tintColor, ui::Color::white());
    // The controller is compared through each interface it implements, since a base class part may
    // have a different address than the object itself.
    EXPECT_EQ(page->webView()->uiDelegate().get(), static_cast<web::UIDelegate*>(page.get()));
    EXPECT_EQ(page->webView()->navigationDelegate().get(), static_cast<web::NavigationDelegate*>(page.get()));

    const std::string resourcePath = sdk.path().string() + "/view";
    const auto loads = headless::loads(*page->webView());
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].html, "<p>order A-1</p>");
    EXPECT_EQ(loads[0].baseURL, web::URL::fromString("file:///" + resourcePath));
    // Needed besides the comparison above: two empty optionals are equal, so that check would also
    // pass if neither side formed a URL.
    EXPECT_TRUE(loads[0].baseURL.has_value());
    EXPECT_TRUE(lines.contains(" resource ->  " + resourcePath)) << lines.text();
    // The page holds the order: at debug it is summarised, never printed.
    EXPECT_TRUE(lines.contains("page html: 16 bytes, every placeholder filled")) << lines.text();
    EXPECT_FALSE(lines.contains("order A-1")) << lines.text();
}

TEST_F(HostedPage, BarItemsMoveThroughHistoryOnlyWhereThereIsSome) {
    const auto page = std::make_shared<ViewController>();
    root->present(page, true);
    web::WebView& webView = *page->webView();
    // Gives "-" while the web view has no address, so the state before the first navigation can be
    // compared like the others.
    const auto at = [&] { return webView.url() ? webView.url()->absoluteString() : "-"; };

    page->backBarItem()->performAction();  // no history: nothing
    page->forwardBarItem()->performAction();
    EXPECT_EQ(at(), "-");
    ASSERT_TRUE(headless::finishNavigation(webView, url("https://gateway.test/a")));
    ASSERT_TRUE(headless::finishNavigation(webView, url("https://gateway.test/b")));
    page->forwardBarItem()->performAction();  // nothing ahead
    EXPECT_EQ(at(), "https://gateway.test/b");
    // History is now a, b with b current. Going back shows a, a second back stays on a, and
    // forward returns to b, so going back keeps the entry ahead.
    page->backBarItem()->performAction();
    EXPECT_EQ(at(), "https://gateway.test/a");
    page->backBarItem()->performAction();  // nothing behind
    EXPECT_EQ(at(), "https://gateway.test/a");
    page->forwardBarItem()->performAction();
    EXPECT_EQ(at(), "https://gateway.test/b");
}

TEST_F(HostedPage, NavigationLinesMaskTheCheckToken) {
    const auto page = std::make_shared<ViewController>();
    root->present(page, true);
    // Starts after presenting, so the lines of the page's first load stay out of the exact list
    // below.
    test::ConsoleCapture lines;
    ASSERT_TRUE(headless::failProvisionalNavigation(*page->webView(), {"Could not connect to the server."}));
    // Here the token sits inside an error's free text rather than in an address of its own, and it
    // must be masked there as well.
    ASSERT_TRUE(headless::failProvisionalNavigation(
        *page->webView(),
        {"Could not load https://gateway.test/pay/returnURL.jsp?checktoken=CHECK-SECRET-7"}));
    ASSERT_TRUE(headless::finishNavigation(*page->webView(), url(kReturnPage)));
    // The whole output is compared, so an extra, missing or reordered line fails. The two failures
    // give two lines each and the finished navigation the last four.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "Strat to load",
                                 "Could not connect to the server.",
                                 "Strat to load",
                                 "Could not load https://gateway.test/pay/returnURL.jsp?checktoken=****",
                                 "Strat to load",
                                 "finish to load",
                                 "load url finish -> https://gateway.test/pay/returnURL.jsp?checktoken=****",
                                 "return page not read: it was not reached from the gateway's redirect",
                             }));
    // The last line says the return page was not read; this confirms that no script was started on
    // it either.
    EXPECT_TRUE(headless::pendingScripts(*page->webView()).empty());
}

}  // namespace
}  // namespace veltrane
