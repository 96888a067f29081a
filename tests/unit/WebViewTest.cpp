#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Backend.h"
#include "support/MessageRecorder.h"
#include "support/NavigationRecorder.h"
#include "support/TestSupport.h"
#include "veltrane/platform/headless.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace {

using web::ScriptValue;
using web::URL;

// Only for texts known to form a URL: value() throws std::bad_optional_access on one that does
// not, which ends the test as failed. Texts that may form none go through URL::fromString
// directly.
URL url(const char* text) {
    return URL::fromString(text).value();
}

using test::RecordingDelegate;
using test::RecordingHandler;

// The fixture has the same name as the class under test, so inside the tests a bare WebView means
// the fixture and the real class has to be written web::WebView.
class WebView : public ::testing::Test {
protected:
    void SetUp() override { headless::install(); }

    // Each call passes a separate default configuration, so handlers that a test adds to a
    // configuration of its own are out of these views' reach.
    static std::shared_ptr<web::WebView> makeWebView() {
        return std::make_shared<web::WebView>(ui::Rect{0, 0, 320, 480}, web::WebViewConfiguration{});
    }
};

TEST_F(WebView, NavigationEventsReachOnlyThatWebViewsDelegate) {
    const auto first = makeWebView();
    const auto second = makeWebView();
    const auto firstDelegate = std::make_shared<RecordingDelegate>();
    const auto secondDelegate = std::make_shared<RecordingDelegate>();
    first->setNavigationDelegate(firstDelegate);
    second->setNavigationDelegate(secondDelegate);

    // One call to finishNavigation gives two events, a start and a finish, and
    // failProvisionalNavigation gives a start and a fail. The first view therefore collects four
    // events and the second two; an event sent to the wrong delegate would show as an extra entry.
    ASSERT_TRUE(headless::finishNavigation(*first, url("https://gateway.test/pay")));
    ASSERT_TRUE(headless::failProvisionalNavigation(*first, {"Could not connect"}));
    ASSERT_TRUE(headless::failProvisionalNavigation(*second, {"offline"}));

    EXPECT_EQ(firstDelegate->events, (std::vector<std::string>{"start", "finish https://gateway.test/pay",
                                                               "start", "fail Could not connect"}));
    EXPECT_EQ(secondDelegate->events, (std::vector<std::string>{"start", "fail offline"}));
    EXPECT_EQ(first->url(), url("https://gateway.test/pay"));  // a failure leaves the address
    // No navigation of this view has finished, so it has no address at all rather than an empty
    // one.
    EXPECT_EQ(second->url(), std::nullopt);
}

TEST_F(WebView, DelegatesAreHeldWeakly) {
    const auto webView = makeWebView();
    auto delegate = std::make_shared<RecordingDelegate>();
    const std::weak_ptr<RecordingDelegate> watch = delegate;
    webView->setNavigationDelegate(delegate);
    // The temporary is the only strong reference to this UI delegate and dies at the end of the
    // statement, so the getter has to return null below.
    webView->setUIDelegate(std::make_shared<web::UIDelegate>());
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(webView->navigationDelegate(), nullptr);
    EXPECT_EQ(webView->uiDelegate(), nullptr);
    EXPECT_TRUE(headless::finishNavigation(*webView, url("https://gateway.test/")));  // heard by no one
}

// The delegate owns the view while the view refers to it weakly, so the two form no cycle. During
// the start event the delegate gives up the last reference outside the running call; that call has
// to keep the view alive until the finish is delivered, and then let it go.
TEST_F(WebView, ADelegateMayDropTheLastReferenceToTheWebViewDuringACall) {
    // Drops the web view at the start of a navigation; it must still hear the finish.
    struct Dropping : RecordingDelegate {
        void didStartProvisionalNavigation(web::WebView& webView) override {
            // Recorded before the reset, while the view passed in is certainly still owned.
            RecordingDelegate::didStartProvisionalNavigation(webView);
            held.reset();
        }
        std::shared_ptr<web::WebView> held;
    };
    const auto delegate = std::make_shared<Dropping>();
    delegate->held = makeWebView();
    delegate->held->setNavigationDelegate(delegate);
    const std::weak_ptr<web::WebView> watch = delegate->held;

    // The argument is reached through held, which becomes null halfway through this call.
    ASSERT_TRUE(headless::finishNavigation(*delegate->held, url("https://gateway.test/a")));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish https://gateway.test/a"}));
    EXPECT_TRUE(watch.expired());
}

TEST_F(WebView, MessagesReachTheHandlerOfTheirNameOnly) {
    const auto toApp = std::make_shared<RecordingHandler>();
    const auto other = std::make_shared<RecordingHandler>();
    web::WebViewConfiguration configuration;
    ASSERT_TRUE(configuration.userContentController->addScriptMessageHandler(toApp, "ToApp"));
    ASSERT_TRUE(configuration.userContentController->addScriptMessageHandler(other, "Other"));
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    const auto unrelated = makeWebView();

    EXPECT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("a=1&b=2")));
    EXPECT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::notText("42")));
    // Names are compared with case, so "toapp" finds no handler, and the unrelated view has no
    // handler of that name. Both calls return false and record nothing, which leaves toApp with
    // two messages.
    EXPECT_FALSE(headless::postScriptMessage(*webView, "toapp", ScriptValue::fromText("close")));
    EXPECT_FALSE(headless::postScriptMessage(*unrelated, "ToApp", ScriptValue::fromText("close")));

    // Asserted rather than expected, because the checks below index into the list.
    ASSERT_EQ(toApp->messages.size(), 2u);
    EXPECT_EQ(toApp->messages[0].name, "ToApp");
    EXPECT_EQ(toApp->messages[0].body.text(), "a=1&b=2");
    EXPECT_FALSE(toApp->messages[1].body.isText());
    // A body that is not text gives no value here but can still be described, so a number 42
    // cannot be taken for the string "42".
    EXPECT_EQ(toApp->messages[1].body.text(), std::nullopt);
    EXPECT_EQ(toApp->messages[1].body.description(), "42");
    // The view works with the very controller object that the handlers were added to, not with a
    // copy of it; the addresses are compared.
    EXPECT_EQ(toApp->from[0], configuration.userContentController.get());
    EXPECT_TRUE(other->messages.empty());
}

TEST_F(WebView, HandlersAreHeldStronglyAndRefusedWhenTheyClash) {
    const auto controller = std::make_shared<web::UserContentController>();
    auto handler = std::make_shared<RecordingHandler>();
    const std::weak_ptr<RecordingHandler> watch = handler;
    ASSERT_TRUE(controller->addScriptMessageHandler(handler, "ToApp"));
    handler.reset();
    // The test has given up its own reference, so the controller's is what keeps the handler
    // alive.
    EXPECT_FALSE(watch.expired());

    // Three grounds for refusal: a name already taken, an empty name and a null handler. In the
    // first case the new handler must not replace the one registered above.
    const struct {
        const char* name;
        std::shared_ptr<web::ScriptMessageHandler> handler;
    } refused[] = {{"ToApp", std::make_shared<RecordingHandler>()},
                   {"", std::make_shared<RecordingHandler>()},
                   {"Other", nullptr}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the line looked for was written by this
        // registration and not by an earlier one.
        test::ConsoleCapture console;
        EXPECT_FALSE(controller->addScriptMessageHandler(c.handler, c.name));
        EXPECT_TRUE(console.contains("cannot add script message handler:")) << console.text();
    }
    web::WebViewConfiguration configuration;
    configuration.userContentController = controller;
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("close")));
    // lock() gives null once the handler is gone, so this line also relies on the controller
    // having kept it through the three refusals.
    EXPECT_EQ(watch.lock()->messages.size(), 1u);  // the first registration stands
}

TEST_F(WebView, AWebViewWithoutUserContentControllerGetsOne) {
    web::WebViewConfiguration configuration;
    // A default configuration already comes with a controller, so it has to be taken away to reach
    // this case.
    configuration.userContentController = nullptr;
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    EXPECT_NE(webView->configuration().userContentController, nullptr);
}

TEST_F(WebView, EvaluationsAreAnsweredOldestFirst) {
    const auto webView = makeWebView();
    std::vector<std::string> answers;
    // Builds a completion that stores its answer under the given name. The name is captured by
    // value because the completion runs after record has returned and the argument is gone;
    // answers is captured by reference because the test reads it afterwards.
    const auto record = [&answers](const std::string& name) {
        return [&answers, name](std::optional<ScriptValue> value, std::optional<web::Error> error) {
            // Exactly one of the two has to be set: requiring the flags to differ rejects both at
            // once as well as neither.
            EXPECT_NE(value.has_value(), error.has_value());
            answers.push_back(name + ": " +
                              (value ? value->description() : "error " + error->localizedDescription));
        };
    };
    webView->evaluateJavaScript("returnRST()", record("first"));
    webView->evaluateJavaScript("broken()", record("second"));
    // Both scripts are still queued here, in the order they were submitted; the calls below then
    // settle them from the front.
    EXPECT_EQ(headless::pendingScripts(*webView), (std::vector<std::string>{"returnRST()", "broken()"}));

    EXPECT_TRUE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("retcode=00")));
    EXPECT_TRUE(headless::failScriptEvaluation(*webView, {"ReferenceError: broken"}));
    // Two scripts were queued and both have been settled, so a third answer has nothing to go to:
    // it returns false, and "late" must not appear in the record.
    EXPECT_FALSE(headless::answerScriptEvaluation(*webView, ScriptValue::fromText("late")));
    EXPECT_EQ(answers,
              (std::vector<std::string>{"first: retcode=00", "second: error ReferenceError: broken"}));
    EXPECT_TRUE(headless::pendingScripts(*webView).empty());
}

TEST_F(WebView, APendingCompletionGoesUncalledWithItsWebView) {
    auto webView = makeWebView();
    // Its reference count shows how many copies of the completion exist: the test's pointer and
    // the captured one make 2. A count of 1 once the view is gone means that the completion was
    // destroyed, not merely left uncalled.
    const auto probe = std::make_shared<int>(0);
    bool called = false;
    webView->evaluateJavaScript("returnRST()", [probe, &called](auto, auto) { called = true; });
    EXPECT_EQ(probe.use_count(), 2);
    webView.reset();
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(called);
}

TEST_F(WebView, LoadsAreRecordedInOrder) {
    const auto webView = makeWebView();
    webView->loadHTMLString("<p>one</p>", url("file:///opt/veltrane/view"));
    webView->loadHTMLString("<p>two</p>", std::nullopt);
    webView->loadRequest(url("https://gateway.test/3ds?checktoken=abc"));
    // An entry holds the HTML, its base address and the requested address. An HTML load leaves the
    // third absent, with or without a base; a request leaves the HTML empty and the base absent.
    EXPECT_EQ(
        headless::loads(*webView),
        (std::vector<headless::Load>{{"<p>one</p>", url("file:///opt/veltrane/view"), std::nullopt},
                                     {"<p>two</p>", std::nullopt, std::nullopt},
                                     {"", std::nullopt, url("https://gateway.test/3ds?checktoken=abc")}}));
    EXPECT_EQ(webView->url(), std::nullopt);  // nothing finished yet
}

TEST_F(WebView, HistoryMovesBackAndForwardAndANewPageDropsTheForwardEntries) {
    const auto webView = makeWebView();
    EXPECT_FALSE(webView->canGoBack());
    EXPECT_FALSE(webView->canGoForward());
    webView->goBack();  // nothing to go to
    EXPECT_EQ(webView->url(), std::nullopt);

    // Each row is a step and the state expected after it. The first three rows build the history
    // a, b, c; going back twice reaches a, and a third back stays there. After forward to b,
    // finishing at d replaces c: the entries are now a, b, d, forward has nowhere to go, and back
    // leads to b and then a.
    const struct {
        const char* step;  // "back", "forward" or an address to finish at
        const char* url;
        bool canGoBack;
        bool canGoForward;
    } steps[] = {
        {"https://a.test/", "https://a.test/", false, false},
        {"https://b.test/", "https://b.test/", true, false},
        {"https://c.test/", "https://c.test/", true, false},
        {"back", "https://b.test/", true, true},
        {"back", "https://a.test/", false, true},
        {"back", "https://a.test/", false, true},
        {"forward", "https://b.test/", true, true},
        {"https://d.test/", "https://d.test/", true, false},
        {"forward", "https://d.test/", true, false},
        {"back", "https://b.test/", true, true},
        {"back", "https://a.test/", false, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        const std::string step = s.step;
        if (step == "back") {
            webView->goBack();
        } else if (step == "forward") {
            webView->goForward();
        } else {
            // Asserted, since each row builds on the history that the earlier rows left.
            ASSERT_TRUE(headless::finishNavigation(*webView, url(s.step)));
        }
        EXPECT_EQ(webView->url(), url(s.url));
        EXPECT_EQ(webView->canGoBack(), s.canGoBack);
        EXPECT_EQ(webView->canGoForward(), s.canGoForward);
    }
}

TEST_F(WebView, HiddenBackgroundAndTagAreTheViewsOwn) {
    const auto webView = makeWebView();
    EXPECT_FALSE(webView->isHidden());
    EXPECT_EQ(webView->tag(), 0);
    webView->setHidden(true);
    webView->setBackgroundColor(ui::Color::black());
    webView->setTag(1);
    EXPECT_TRUE(webView->isHidden());
    EXPECT_EQ(webView->backgroundColor(), ui::Color::black());
    EXPECT_EQ(webView->tag(), 1);
    EXPECT_EQ(webView->frame(), (ui::Rect{0, 0, 320, 480}));
    // A hidden web view still hears its page.
    const auto delegate = std::make_shared<RecordingDelegate>();
    webView->setNavigationDelegate(delegate);
    ASSERT_TRUE(headless::finishNavigation(*webView, url("https://gateway.test/returnURL.jsp")));
    // The two events are the start and the finish.
    EXPECT_EQ(delegate->events.size(), 2u);
}

TEST_F(WebView, MessagesComeWithTheFrameOfTheDocumentShown) {
    const auto handler = std::make_shared<RecordingHandler>();
    web::WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(handler, "ToApp");
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    // The first field tells whether the frame is the main one; the second is its origin as scheme,
    // host and port.
    const web::FrameInfo foreignFrame{false, {"http", "127.0.0.1", 8081}};

    EXPECT_FALSE(webView->isLoadedPage(headless::mainFrame(*webView))) << "nothing loaded yet";
    webView->loadHTMLString("<p>page</p>", url("file:///opt/veltrane/share/view"));
    const web::FrameInfo page = headless::mainFrame(*webView);
    EXPECT_EQ(page, (web::FrameInfo{true, {}})) << "a file: page's origin is opaque";
    // The frame has to be the main one and its document the HTML given to loadHTMLString. A child
    // frame with the same opaque origin is turned down below, and so is the main frame once a
    // navigation has replaced the HTML.
    EXPECT_TRUE(webView->isLoadedPage(page));
    EXPECT_FALSE(webView->isLoadedPage(foreignFrame));
    EXPECT_FALSE(webView->isLoadedPage({false, {}})) << "a frame of the page's own origin";

    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("a")));
    // The sending frame is named here; without that argument the message comes from the main frame
    // of the document shown at that moment.
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("b"), foreignFrame));
    ASSERT_TRUE(headless::finishNavigation(*webView, url("https://Gateway.test:443/challenge")));
    // The address was written Gateway.test:443. The origin has the host in lower case and the
    // scheme's default port as 0, so different spellings of one origin compare equal.
    const web::FrameInfo gateway{true, {"https", "gateway.test", 0}};
    EXPECT_EQ(headless::mainFrame(*webView), gateway);
    EXPECT_FALSE(webView->isLoadedPage(gateway)) << "another document replaced the page";
    ASSERT_TRUE(headless::postScriptMessage(*webView, "ToApp", ScriptValue::fromText("c")));

    ASSERT_EQ(handler->messages.size(), 3u);
    // A message keeps the frame it was posted with: the first still names the HTML page, although
    // the view has moved on to the gateway since.
    EXPECT_EQ(handler->messages[0].frameInfo, page);
    EXPECT_EQ(handler->messages[1].frameInfo, foreignFrame);
    EXPECT_EQ(handler->messages[2].frameInfo, gateway);

    // Back in history is another document too, never the loaded page.
    ASSERT_TRUE(headless::finishNavigation(*webView, url("https://gateway.test/next")));
    webView->goBack();
    EXPECT_FALSE(webView->isLoadedPage(headless::mainFrame(*webView)));
    // Loading HTML again, even without a base address, makes the main frame the loaded page once
    // more.
    webView->loadHTMLString("<p>again</p>", std::nullopt);
    EXPECT_TRUE(webView->isLoadedPage(headless::mainFrame(*webView)));
}

TEST_F(WebView, GoesOnlyWhereThePolicyAllows) {
    const auto webView = makeWebView();
    const auto delegate = std::make_shared<RecordingDelegate>();
    webView->setNavigationDelegate(delegate);
    test::ConsoleCapture lines;

    webView->loadRequest(url("file:///etc/passwd"));
    webView->loadRequest(url("https://gateway.test/challenge?checktoken=CHECK-SECRET-7"));
    EXPECT_EQ(headless::loads(*webView).size(), 1u) << "the file: address was not loaded";
    EXPECT_FALSE(headless::finishNavigation(*webView, url("data://x/returnURL.jsp")));
    EXPECT_FALSE(headless::finishNavigation(
        *webView, url("http://gateway.test/returnURL.jsp?checktoken=CHECK-SECRET-7")));
    // The address Qt WebEngine gives the page of loadHTMLString, when the customer goes back to it:
    // the filled page, which is never printed.
    EXPECT_FALSE(internal::PlatformAccess::allowsNavigation(
        "data:text/html;charset=UTF-8,%3Cinput%20value%3D%224000221111111111%22%3E"));
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "navigation refused: file:///etc/passwd",
                                 "navigation refused: data://x/returnURL.jsp",
                                 "navigation refused: http://gateway.test/returnURL.jsp?checktoken=****",
                                 "navigation refused: data:text/html;charset=UTF-8,... (44 bytes not shown)",
                             }));
}

TEST(NavigationPolicy, HttpsAndLoopbackHttpOnly) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://gateway.test/pay/returnURL.jsp?checktoken=abc", true},
        {"HTTPS://Gateway.Test/", true},
        {"http://127.0.0.1:8080/challenge", true},
        {"http://127.1.2.3/", true},
        {"http://localhost:9000/", true},
        {"http://[::1]:9000/", true},
        {"http://gateway.test/", false},
        {"http://127.0.0.1.example/", false},
        {"http://127.example/", false},
        {"http://10.0.0.1/", false},
        {"file:///tmp/returnURL.jsp.html", false},
        {"file:///", false},
        {"data:text/html,<script>1</script>", false},  // forms no URL at all
        {"data://x/returnURL.jsp", false},
        {"javascript://x/%0aalert(1)", false},
        {"javascript:alert(1)", false},
        {"blob:https://gateway.test/1234", false},
        {"ftp://gateway.test/", false},
        {"veltrane-page://x/", false},
        {"ws://127.0.0.1/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto formed = URL::fromString(c.address);
        // A text that forms no URL counts as refused, so it may stand only in a row that expects
        // refusal; an allowed row that forms none stops the test here.
        ASSERT_TRUE(formed || !c.allowed);
        EXPECT_EQ(formed && web::allowsNavigation(*formed), c.allowed);
    }
}

TEST(SecurityOrigin, IsSchemeHostAndPortOfHttpAddressesOnly) {
    // Port 0 stands for the scheme's default, so https with 443 and http with 80 both give 0,
    // while 8443 and 8080 are kept. The file: and data: addresses give the empty origin, so equal
    // origins do not prove that two such pages are the same.
    const struct {
        const char* address;
        web::SecurityOrigin origin;
    } cases[] = {
        {"https://Gateway.Test/pay?x=1", {"https", "gateway.test", 0}},
        {"https://gateway.test:443/", {"https", "gateway.test", 0}},
        {"https://gateway.test:8443/", {"https", "gateway.test", 8443}},
        {"http://127.0.0.1:80/", {"http", "127.0.0.1", 0}},
        {"HTTP://127.0.0.1:8080/a", {"http", "127.0.0.1", 8080}},
        {"file:///opt/view", {}},
        {"data://x/returnURL.jsp", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(web::SecurityOrigin::of(url(c.address)), c.origin);
    }
}

TEST(URL, IsAbsentUnlessTheTextFormsOne) {
    // The refused rows break one part or another: no scheme, no host, a blank in the host or path,
    // or a port above 65535.
    const struct {
        const char* text;
        bool forms;
    } cases[] = {
        {"https://gateway.test/returnURL.jsp?x=1", true},
        {"http://127.0.0.1:8080/", true},
        {"file:///", true},
        {"file:///opt/veltrane/share/view", true},
        {"https://gateway.test/3ds?a=1?checktoken=abc", true},  // a second "?" is still a URL
        {"", false},
        {"?checktoken=abc", false},  // an empty redirect address with the token appended
        {"returnURL.jsp", false},
        {"http://", false},
        {"https://gateway test/", false},
        {"https://gateway.test/a b", false},
        {"http://gateway.test:99999/", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto formed = URL::fromString(c.text);
        ASSERT_EQ(formed.has_value(), c.forms);
        if (formed) {
            EXPECT_EQ(formed->absoluteString(), c.text);
        }
    }
    // The length is passed because a string built from the literal alone would end at the NUL and
    // form a good URL: 15 characters, the NUL and 15 more make 31. The whole text has to be turned
    // down, not cut short.
    EXPECT_EQ(URL::fromString(std::string("https://a.test/\0https://b.test/", 31)), std::nullopt);
    EXPECT_EQ(URL::fromString("HTTPS://Gateway.Test")->absoluteString(),
              "HTTPS://Gateway.Test");  // kept as given
}

}  // namespace
}  // namespace veltrane
