#include "veltrane/VeltraneWebViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PageTestSupport.h"
#include "support/TestSupport.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"

namespace veltrane {
namespace {

using web::ScriptValue;

// The same number is in both messages below, so the masking check notices a leak from either.
constexpr const char* kCard = "4111111111111111";
// What a page that is not the SDK's posts: an amount, an order and a capture of its own.
constexpr const char* kHostileMessage =
    "trxType=1&merid=SHOP-1&amount=999900&orderNumber=EVIL-1&card=4111111111111111&expiration=2812&cvc=987"
    "&depositFlag=1";
// What the SDK's page posts. It carries queryFlag=1 on purpose: that field must not reach the
// authorization request.
constexpr const char* kDataMessage =
    "trxType=1&merid=SHOP-1&amount=1500&orderNumber=A-1&card=4111111111111111&expiration=2812&orderdesc=Tea"
    "&currency=TWD&cvc=987&depositFlag=0&trxTokenFlag=1&queryFlag=1";
// Has the marker returnURL.jsp in its path, which makes it a return page, and a check token that
// must not be printed.
constexpr const char* kReturnPage = "https://gateway.test/pay/returnURL.jsp?checktoken=CHECK-SECRET-7";
// One placeholder for each field under test, separated by bars so that a value in the wrong place
// shows. The last three belong to names which this controller does not fill and must come through
// untouched.
constexpr const char* kTemplate =
    "@=ordernumber=@|@=amount=@|@=merid=@|@=currency=@|@=orderdesc=@|@=depositFlag=@|@=trxTokenFlag=@|"
    "@=trxType=@|@=language=@|@=cvc2Flag=@|@=realCurrency=@|@=queryFlag=@|@=isAE=@";

// Throws on text that forms no URL, so a mistyped address fails the test at once.
web::URL url(const std::string& text) {
    return web::URL::fromString(text).value();
}

// Keeps each record it is handed, in order, so a test can tell no delivery from one or two.
class RecordingWebViewDelegate : public VeltraneWebViewControllerDelegate {
public:
    void veltraneWebViewControllerResponse(std::shared_ptr<VeltraneReturnArgs> record) override {
        records.push_back(std::move(record));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> records;
};

class EmbeddedPage : public ::testing::Test {
protected:
    // The template has to be in the bundle before show is called, as a missing one ends the
    // payment with an error record.
    void SetUp() override {
        headless::install();
        controller->setDelegate(delegate);
        appBundle.write("demo.html", kTemplate);
    }

    // The order description contains "&", "<" and ">", so that the filled page reveals whether
    // values are escaped for HTML.
    VeltraneParams request() const {
        VeltraneParams r;
        r.orderNo = "A-1";
        r.amount = "1500";
        r.storeID = "SHOP-1";
        r.currency = "TWD";
        r.orderDesc = "Tea & <cake>";
        r.depositFlag = "0";
        r.trxTokenFlag = "1";
        r.transType = "1";
        r.language = "2";
        r.queryFlag = "1";
        return r;
    }

    std::shared_ptr<web::WebView> shown() {
        VeltraneParams r = request();
        controller->show(r);
        // Read after show, since each show replaces the web view.
        return controller->mWebView();
    }

    // Turns the records into text, so that a whole delivery can be compared with the expected
    // lines in one step.
    std::vector<std::string> delivered() const {
        std::vector<std::string> records;
        for (const auto& record : delegate->records) records.push_back(test::describeRecord(*record));
        return records;
    }

    // Members are made in this order and destroyed in reverse, so the folder exists before the
    // main bundle is pointed at it and is removed only after that has ended.
    test::TempDir appBundle;
    test::MainBundleScope mainBundle{appBundle.path()};
    test::ScriptedGatewayScope gatewayScope;
    std::shared_ptr<RecordingWebViewDelegate> delegate = std::make_shared<RecordingWebViewDelegate>();
    std::shared_ptr<VeltraneWebViewController> controller = std::make_shared<VeltraneWebViewController>();
};

// Runs with the flag on and off, since a bool has to be written into the page as "true" or
// "false".
TEST_F(EmbeddedPage, ShowFillsTheAppsTemplateAndLoadsIt) {
    for (const bool cvc2Flag : {true, false}) {
        SCOPED_TRACE(cvc2Flag);
        test::ConsoleCapture lines;
        // Set before show, because the web view is expected to take over the size of the
        // controller's view.
        controller->view()->setFrame({0, 0, 320, 480});
        VeltraneParams r = request();
        r.cvc2Flag = cvc2Flag;
        controller->show(r);
        const auto webView = controller->mWebView();
        ASSERT_TRUE(webView);
        EXPECT_EQ(webView->frame(), (ui::Rect{0, 0, 320, 480}));
        EXPECT_EQ(webView->superview(), nullptr);  // the host places it
        EXPECT_EQ(webView->backgroundColor(), ui::Color::black());
        EXPECT_EQ(webView->tag(), 1);
        EXPECT_EQ(webView->navigationDelegate().get(),
                  static_cast<web::NavigationDelegate*>(controller.get()));

        const auto loads = headless::loads(*webView);
        ASSERT_EQ(loads.size(), 1u);
        // Values appear in the template's order, with "Tea & <cake>" turned into "Tea &amp;
        // &lt;cake&gt;". The request did set queryFlag, yet its placeholder stays as it is.
        EXPECT_EQ(loads[0].html, std::string("A-1|1500|SHOP-1|TWD|Tea &amp; &lt;cake&gt;|0|1|1|2|") +
                                     (cvc2Flag ? "true" : "false") +
                                     "|@=realCurrency=@|@=queryFlag=@|@=isAE=@");
        // The base address is the path of the controller's own source file, so moving or renaming
        // that file breaks this expectation.
        const std::string root =
            std::string(VELTRANE_SOURCE_DIR) + "/src/pages/VeltraneWebViewController.cpp";
        EXPECT_EQ(loads[0].baseURL, web::URL::fromString("file:///" + root));
        EXPECT_TRUE(lines.contains("localHtmlFilePath :  " + (appBundle.path() / "demo.html").string()))
            << lines.text();
        EXPECT_TRUE(lines.contains(std::string("cvc2Flag -> ") + (cvc2Flag ? " true" : " false")))
            << lines.text();
        EXPECT_TRUE(lines.contains("packageRootPath ->  " + root)) << lines.text();
        EXPECT_TRUE(lines.contains(">>> urlacces:  file:///" + root)) << lines.text();
    }
}

TEST_F(EmbeddedPage, ASecondShowBuildsANewWebViewAndLeavesTheFirstWhereTheHostPutIt) {
    const auto hostView = std::make_shared<ui::View>();
    const auto first = shown();
    hostView->addSubview(first);
    const auto second = shown();
    ASSERT_NE(first, second);
    EXPECT_EQ(controller->mWebView(), second);
    EXPECT_EQ(first->superview(), hostView);
    EXPECT_FALSE(first->isHidden());

    // Only the web view that followed the gateway has the payment's return page.
    gatewayScope.gateway->replies.push_back(test::ScriptedGateway::challenge());
    ASSERT_TRUE(headless::postScriptMessage(*second, "ToApp", ScriptValue::fromText(kDataMessage)));
    test::ConsoleCapture lines;
    ASSERT_TRUE(headless::finishNavigation(*first, url(kReturnPage)));
    EXPECT_TRUE(lines.contains("return page not read: not in the web view of the payment")) << lines.text();
    EXPECT_TRUE(headless::pendingScripts(*first).empty());
    EXPECT_TRUE(headless::pendingScripts(*second).empty());
    ASSERT_TRUE(headless::finishNavigation(*second, url(kReturnPage)));
    EXPECT_EQ(headless::pendingScripts(*second), std::vector<std::string>{"returnRST()"});
}

TEST_F(EmbeddedPage, AShowDuringAPaymentIsRefusedAndThePaymentEndsInItsOwnWebView) {
    const auto ends = std::make_shared<std::vector<Outcome>>();
    controller->setPageEnded([ends](Outcome outcome) { ends->push_back(outcome); });
    const auto paying = shown();
    gatewayScope.gateway->replies.push_back(test::ScriptedGateway::challenge());
    ASSERT_TRUE(headless::postScriptMessage(*paying, "ToApp", ScriptValue::fromText(kDataMessage)));

    test::ConsoleCapture lines;
    EXPECT_EQ(shown(), paying) << "nothing new is built";
    EXPECT_EQ(delivered(), std::vector<std::string>{"retcode=V0007 trxToken= MaskPan= Expiry= resultCode="});
    EXPECT_EQ(headless::loads(*paying).size(), 2u);  // the page and the gateway's, nothing more
    EXPECT_FALSE(paying->isHidden());
    EXPECT_TRUE(ends->empty()) << "a refused show starts and ends no page";

    ASSERT_TRUE(headless::finishNavigation(*paying, url(kReturnPage)));
    ASSERT_TRUE(
        headless::answerScriptEvaluation(*paying, ScriptValue::fromText("retcode=00&R37=411111******1111")));
    EXPECT_EQ(delivered(), (std::vector<std::string>{
                               "retcode=V0007 trxToken= MaskPan= Expiry= resultCode=",
                               "retcode=00 trxToken= MaskPan=411111******1111 Expiry= resultCode="}));
    EXPECT_TRUE(paying->isHidden());
    EXPECT_EQ(*ends, std::vector<Outcome>{Outcome::approved});

    // Once it has ended the next page may be shown.
    const auto next = shown();
    EXPECT_NE(next, paying);
    EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(EmbeddedPage, EachShownPageTellsItsEndOnceItIsHidden) {
    const auto ends = std::make_shared<std::vector<std::pair<Outcome, bool>>>();  // with mWebView hidden
    controller->setPageEnded(
        [ends, this](Outcome outcome) { ends->emplace_back(outcome, controller->mWebView()->isHidden()); });
    shown();
    shown();  // the first page, never paid, is replaced
    controller->pressed();
    gatewayScope.gateway->replies.push_back(test::ScriptedGateway::challenge());
    ASSERT_TRUE(headless::postScriptMessage(*shown(), "ToApp", ScriptValue::fromText(kDataMessage)));
    controller->RtnResult(nullptr);  // the host hides the page on the gateway's pages
    const auto earlier = controller->mWebView();
    const auto gone = shown();
    ASSERT_TRUE(headless::terminateWebProcess(*earlier));  // an earlier page's process: nothing
    EXPECT_FALSE(gone->isHidden());
    ASSERT_TRUE(headless::terminateWebProcess(*gone));
    EXPECT_TRUE(gone->isHidden());
    EXPECT_EQ(*ends, (std::vector<std::pair<Outcome, bool>>{{Outcome::cancelled, false},
                                                            {Outcome::cancelled, true},
                                                            {Outcome::unknown, true},
                                                            {Outcome::cancelled, true}}));
    EXPECT_TRUE(delegate->records.empty());
}

// Both failures end alike: nothing is loaded, the web view is made but hidden, and the delegate
// receives one record with the code V0001, so the host is not left waiting. In "caf\xe9" the last
// byte opens a longer UTF-8 sequence that never follows.
TEST_F(EmbeddedPage, AMissingOrUnreadableTemplateEndsWithTheSdksOwnCode) {
    for (const char* contents : {static_cast<const char*>(nullptr), "caf\xe9"}) {
        SCOPED_TRACE(contents ? "not UTF-8" : "missing");
        // Clears away the template written by SetUp or by the previous round; removing a file that
        // is absent is no error.
        std::filesystem::remove(appBundle.path() / "demo.html");
        if (contents) appBundle.write("demo.html", contents);
        delegate->records.clear();
        test::ConsoleCapture lines;
        const auto webView = shown();
        ASSERT_TRUE(webView);
        EXPECT_TRUE(headless::loads(*webView).empty());
        EXPECT_TRUE(webView->isHidden());
        EXPECT_EQ(delivered(),
                  std::vector<std::string>{"retcode=V0001 trxToken= MaskPan= Expiry= resultCode="});
        EXPECT_EQ(codes::kPageTemplateUnavailable, "V0001");
        EXPECT_TRUE(lines.contains("no payment page to show: V0001")) << lines.text();
    }
}

TEST_F(EmbeddedPage, FlowsEndAsTheirStateTableSays) {
    const auto withToken = test::ScriptedGateway::approvalWithToken();
    const auto challenge = test::ScriptedGateway::challenge();

    enum class Event {
        post,
        postFromFrame,
        postNotText,
        finish,
        answer,
        answerNotText,
        failEvaluation,
        pressed,
        rtnResult
    };
    struct Step {
        Event event;
        std::string text;
    };
    const struct {
        const char* name;
        std::vector<VeltraneReturnArgs> replies;
        std::vector<Step> steps;
        std::size_t authorizations;
        std::vector<std::string> loaded;
        std::vector<std::string> records;
        bool hidden;
        const char* line;
    } cases[] = {
        {"reply without redirect is handed to the delegate, then the web view hides",
         {withToken},
         {{Event::post, kDataMessage}},
         1,
         {},
         {"retcode=00 trxToken=TOKEN-SECRET-1 MaskPan=411111******1111 Expiry=2812 resultCode=approved"},
         true,
         nullptr},
        {"reply with redirect follows the gateway, the return page's R keys make the record",
         {challenge},
         {{Event::post, kDataMessage},
          {Event::finish, kReturnPage},
          {Event::answer,
           "retcode=00&R34=TOKEN-SECRET-2&R35=0330&R37=411111******1111&resultCode=ok&trxtoken=x"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken=TOKEN-SECRET-2 MaskPan=411111******1111 Expiry=0330 resultCode=ok"},
         true,
         "R34 test ok"},
        {"close is a data message of defaults here",
         {},
         {{Event::post, "close"}},
         1,
         {},
         {"retcode=00 trxToken= MaskPan= Expiry= resultCode="},
         true,
         nullptr},
        {"a message that is not text is ignored",
         {},
         {{Event::postNotText, ""}},
         0,
         {},
         {},
         false,
         "page message is not text: ignored"},
        {"a failed evaluation ends without a record",
         {challenge},
         {{Event::post, kDataMessage}, {Event::finish, kReturnPage}, {Event::failEvaluation, ""}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         true,
         "no result from the return page: returnRST() failed"},
        {"an evaluation that is not text ends without a record",
         {challenge},
         {{Event::post, kDataMessage}, {Event::finish, kReturnPage}, {Event::answerNotText, "null"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         true,
         "returnRST() gave a value that is not text"},
        {"a redirect that forms no URL is no approval",
         {test::ScriptedGateway::reply("00", "::", "CHECK-SECRET-7")},
         {{Event::post, kDataMessage}},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is not a URL"},
        {"after the record, a message is no second payment",
         {test::ScriptedGateway::reply("05"), test::ScriptedGateway::reply("G51")},
         {{Event::post, kDataMessage}, {Event::post, kDataMessage}},
         1,
         {},
         {"retcode=05 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "page message dropped: the page has had its one payment"},
        {"after the host pressed, the page cannot pay",
         {},
         {{Event::pressed, ""}, {Event::post, kDataMessage}},
         0,
         {},
         {},
         true,
         "page message dropped: the page has had its one payment"},
        {"a foreign page the web view went to cannot pay",
         {},
         {{Event::finish, "https://evil.test/pay"}, {Event::post, kHostileMessage}},
         0,
         {},
         {},
         false,
         "page message dropped: from another document than the payment page (https://evil.test)"},
        {"a frame inside the page cannot pay",
         {},
         {{Event::postFromFrame, kHostileMessage}},
         0,
         {},
         {},
         false,
         "page message dropped: from a frame inside the page (https://evil.test)"},
        {"the gateway's challenge page cannot pay again",
         {challenge},
         {{Event::post, kDataMessage},
          {Event::finish, "https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
          {Event::post, kHostileMessage},
          {Event::finish, kReturnPage},
          {Event::answer, "retcode=G11&resultCode=declined"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=G11 trxToken= MaskPan= Expiry= resultCode=declined"},
         true,
         "page message dropped: from another document than the payment page (https://gateway.test)"},
        {"returnURL.jsp in a foreign page's query is no return page",
         {challenge},
         {{Event::post, kDataMessage}, {Event::finish, "https://evil.test/x?returnURL.jsp"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: the marker is not in its path"},
        {"a return page not reached from the gateway's redirect is not read",
         {},
         {{Event::finish, "https://evil.test/returnURL.jsp"}},
         0,
         {},
         {},
         false,
         "return page not read: it was not reached from the gateway's redirect"},
        {"a file: redirect hands over the gateway's decline",
         {test::ScriptedGateway::reply("G11", "file:///tmp/returnURL.jsp.html", "CHECK-SECRET-7")},
         {{Event::post, kDataMessage}},
         1,
         {},
         {"retcode=G11 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is refused, the gateway's page is not shown (G11): "
         "file:///tmp/returnURL.jsp.html?checktoken=****"},
        {"a javascript: redirect is no approval",
         {test::ScriptedGateway::reply("00", "javascript://x/%0areturnRST()", "CHECK-SECRET-7")},
         {{Event::post, kDataMessage}},
         1,
         {},
         {"retcode=V0005 trxToken= MaskPan= Expiry= resultCode="},
         true,
         "redirect address is refused, the gateway's page is not shown (V0005)"},
        {"a foreign origin's return page is not read",
         {test::ScriptedGateway::challenge()},
         {{Event::post, kDataMessage},
          {Event::finish, "https://127.0.0.2/acs/returnURL.jsp?checktoken=CHECK-SECRET-7"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: not the gateway's origin"},
        {"another order's genuine return page is not read",
         {test::ScriptedGateway::challenge()},
         {{Event::post, kDataMessage},
          {Event::finish, "https://gateway.test/returnURL.jsp?checktoken=ORDER-2"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {},
         false,
         "return page not read: it is another payment's (its check token differs)"},
        {"after a forged decline the genuine approval settles the payment",
         {test::ScriptedGateway::challenge()},
         {{Event::post, kDataMessage},
          {Event::finish, "https://evil.test/returnURL.jsp?checktoken=CHECK-SECRET-7"},
          {Event::finish, kReturnPage},
          {Event::answer, "retcode=00&R34=TOKEN-SECRET-3&R35=2812&R37=411111******1111"}},
         1,
         {"https://gateway.test/challenge?checktoken=CHECK-SECRET-7"},
         {"retcode=00 trxToken=TOKEN-SECRET-3 MaskPan=411111******1111 Expiry=2812 resultCode="},
         true,
         "return page not read: not the gateway's origin"},
        {"pressed hides without a record", {}, {{Event::pressed, ""}}, 0, {}, {}, true, "press........"},
        {"RtnResult hides and hands nothing on", {}, {{Event::rtnResult, ""}}, 0, {}, {}, true, nullptr},
        {"an address that is no return page reads nothing",
         {},
         {{Event::finish, "https://gateway.test/RETURNURL.JSP"}},
         0,
         {},
         {},
         false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gatewayScope.gateway->requests.clear();
        gatewayScope.gateway->replies.assign(c.replies.begin(), c.replies.end());
        delegate->records.clear();
        test::ConsoleCapture lines;
        controller = std::make_shared<VeltraneWebViewController>();
        controller->setDelegate(delegate);
        const auto webView = shown();
        for (const Step& step : c.steps) {
            switch (step.event) {
                case Event::post:
                    ASSERT_TRUE(
                        headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText(step.text)));
                    break;
                case Event::postFromFrame:
                    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp",
                                                            ScriptValue::fromText(step.text),
                                                            {false, {"https", "evil.test", 0}}));
                    break;
                case Event::postNotText:
                    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::notText("{}")));
                    break;
                case Event::finish:
                    ASSERT_TRUE(headless::finishNavigation(*webView, url(step.text)));
                    break;
                case Event::answer:
                    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText(step.text)));
                    break;
                case Event::answerNotText:
                    ASSERT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::notText(step.text)));
                    break;
                case Event::failEvaluation:
                    ASSERT_TRUE(headless::failScriptEvaluation(*webView, {"ReferenceError: returnRST"}));
                    break;
                case Event::pressed:
                    controller->pressed();
                    break;
                case Event::rtnResult:
                    controller->RtnResult(std::make_shared<VeltraneReturnArgs>());
                    break;
            }
        }
        EXPECT_EQ(gatewayScope.gateway->requests.size(), c.authorizations);
        EXPECT_EQ(test::loadedAddresses(*webView), c.loaded);
        EXPECT_EQ(delivered(), c.records);
        EXPECT_EQ(webView->isHidden(), c.hidden);
        if (c.line) {
            EXPECT_TRUE(lines.contains(c.line)) << lines.text();
        }
        test::expectCardDataMasked(lines, {kCard, "TOKEN-SECRET", "CHECK-SECRET"});
        for (const auto& request : gatewayScope.gateway->requests) {
            EXPECT_NE(request.amount, "999900") << "no page but the SDK's may pay";
        }
    }
}

// The posted fields arrive in the gateway's request under the record's own names, while
// queryFlag=1 is left behind and reads as empty.
TEST_F(EmbeddedPage, ADataMessageBecomesTheRequestWithoutTheQueryFlag) {
    const auto webView = shown();
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText(kDataMessage)));
    ASSERT_EQ(gatewayScope.gateway->requests.size(), 1u);
    const VeltraneParams& r = gatewayScope.gateway->requests[0];
    EXPECT_TRUE(r.creditCard == kCard && r.expiration == "2812" && r.cvc == "987");  // quietly: card data
    EXPECT_EQ(r.storeID, "SHOP-1");
    EXPECT_EQ(r.orderNo, "A-1");
    EXPECT_EQ(r.trxTokenFlag, "1");
    EXPECT_EQ(r.queryFlag, "");
}

// With the controller's reference cleared, the old web view is still alive in the test and can
// still post. The controller compares the sender with the web view it holds and drops the message.
TEST_F(EmbeddedPage, APageWhoseWebViewTheControllerLetGoOfCannotPay) {
    const auto webView = shown();
    controller->setMWebView(nullptr);
    // Scripted so that a message which slipped through would show twice: as a request and as a
    // second load, the redirect.
    gatewayScope.gateway->replies.push_back(test::ScriptedGateway::challenge());
    test::ConsoleCapture lines;
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText(kDataMessage)));
    EXPECT_TRUE(lines.contains("page message dropped: not from the page shown")) << lines.text();
    EXPECT_EQ(gatewayScope.gateway->requests.size(), 0u);
    EXPECT_EQ(headless::loads(*webView).size(), 1u);  // the page only
    EXPECT_TRUE(delegate->records.empty());
    ASSERT_TRUE(headless::finishNavigation(*webView, url(kReturnPage)));
    // The return page is ignored as well, since no redirect of the gateway led to it and no web
    // view is held to read it with.
    EXPECT_TRUE(headless::pendingScripts(*webView).empty());
}

// Both calls have to cope without a web view, as a host may make them at any time. The record
// passed in stays as it was and is not given to the delegate.
TEST_F(EmbeddedPage, BeforeAnyShowPressedAndRtnResultDoNothing) {
    test::ConsoleCapture lines;
    const auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = "00";
    controller->pressed();
    controller->RtnResult(record);
    EXPECT_EQ(controller->mWebView(), nullptr);
    EXPECT_EQ(record->retcode, "00");
    EXPECT_TRUE(delegate->records.empty());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"press........"});
}

}  // namespace
}  // namespace veltrane
