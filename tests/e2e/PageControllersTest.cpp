// Both page controllers in the real engine under Xvfb (WebKitGTK or Qt WebEngine, see Toolkit.h),
// against the in-process sandbox gateway, with the SDK's payment page: the card is typed into the
// form key by key, and the gateway's challenge page is answered in the page.
#include "PageFlows.h"

namespace veltrane {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The same flows and records whichever way the page authorizes.
class PageControllers : public PageFlows, public ::testing::WithParamInterface<bool> {
protected:
    bool offMainThread() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Authorizing, PageControllers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OffTheMainThread" : "OnTheMainThread";
                         });

TEST_P(PageControllers, HostedPagePaymentsEndWithTheirRecords) {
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
    // Timed out: the order is queried, found authorized and reversed.
    {
        const auto webView = launch(order("H-timeout"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kSlow);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        EXPECT_EQ(results_->results[0]->retcode, codes::kReversedAfterTimeout);
        EXPECT_FALSE(pageIsUp());
        EXPECT_EQ(sandbox_.order(kMerchant, "H-timeout")->status, sandbox::status::kReversed);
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

TEST_P(PageControllers, TheHostedPagesDoubleTapGuardSendsOneAuthorization) {
    const auto webView = launch(order("H-double"));
    ASSERT_TRUE(webView);
    payWithCard(*webView, card::kApprove, 3);
    ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
    settle();
    EXPECT_EQ(results_->results.size(), 1u);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
}

TEST_P(PageControllers, AHostileOrderDescriptionIsShownAsTextAndRunsNothing) {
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

TEST_P(PageControllers, EmbeddedPagePaymentsReachTheDelegate) {
    std::filesystem::copy_file(std::filesystem::path(VELTRANE_RESOURCES_DIR) / "demo.html",
                               app_.path() / "demo.html");
    const auto& delegate = embeddedRecords_;
    const auto controller = embeddedController();
    const auto show = [&](const char* orderNo) {
        VeltraneParams request = order(orderNo);
        request.currency = "USD";
        return showEmbedded(*controller, request);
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

// Each way a page that is not the SDK's might speak for the customer, on the hosted page: the
// attacker's order never reaches the gateway, and the app hears exactly what the real flow gives.
TEST_P(PageControllers, NoPageButTheSdksOwnSpeaksForTheCustomer) {
    const HostileSite hostile;
    const auto droppedLines = [&] {
        const auto lines = console_.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("page message dropped:");
        });
    };
    // Waits for the next message dropped.
    auto seen = droppedLines();
    const auto dropped = [&] {
        const bool more = runUntil([&] { return droppedLines() > seen; });
        seen = droppedLines();
        return more;
    };
    // Once the page has settled: the authorizations sent so far, the records of this flow, and
    // nothing of the attacker's at the gateway.
    const auto expectAfterwards = [&](std::size_t authorizations, std::size_t records) {
        settle();
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), authorizations);
        EXPECT_EQ(results_->results.size(), records);
        EXPECT_FALSE(sandbox_.order(kMerchant, HostileSite::kOrder))
            << "the attacker's order reached the gateway";
    };

    // A foreign page the web view was sent to.
    {
        const auto webView = launch(order("T-foreign"));
        ASSERT_TRUE(webView);
        ASSERT_TRUE(waitForElement(*webView, "#pay"));
        ASSERT_TRUE(evaluate(*webView, "location.href = '" + hostile.url("/pay") + "'; 'went'"));
        EXPECT_TRUE(dropped()) << console_.text();
        expectAfterwards(0, 0);
        root_->dismiss(false);
    }
    // The gateway's challenge page posts, then leads to a foreign page with the marker in its query.
    {
        const auto webView = launch(order("T-challenge"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kChallenge);
        ASSERT_TRUE(waitForElement(*webView, "#approve"));
        ASSERT_EQ(evaluate(*webView, HostileSite::postScript()), "posted");
        EXPECT_TRUE(dropped()) << console_.text();
        ASSERT_TRUE(
            evaluate(*webView, "location.href = '" + hostile.url("/pay?next=returnURL.jsp") + "'; 'went'"));
        EXPECT_TRUE(runUntil([&] {
            return console_.contains("return page not read: the marker is not in its path");
        })) << console_.text();
        expectAfterwards(1, 0);  // no forged result
        root_->dismiss(false);
    }
    // The SDK's own page posts a second data message right after Pay: one payment, one record.
    {
        const auto webView = launch(order("T-twice"));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kApprove);
        evaluate(*webView, HostileSite::postScript());
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        expectAfterwards(2, 1);
        EXPECT_EQ(results_->results[0]->retcode, "00");
    }
}

// The embedded page from an app's own template, which may hold a frame of another origin.
TEST_P(PageControllers, NoPageButTheSdksOwnSpeaksForTheCustomerInTheEmbeddedPage) {
    const HostileSite hostile;
    app_.write("demo.html", "<html><body><p id=pay>pay</p><iframe src=\"" + hostile.url("/pay") +
                                "\"></iframe></body></html>");
    const auto& delegate = embeddedRecords_;
    const auto controller = embeddedController();
    const auto webView = showEmbedded(*controller, order("T-embedded"));

    // The frame posts as soon as it loads: dropped.
    ASSERT_TRUE(runUntil([&] {
        return console_.contains("page message dropped: from a frame inside the page");
    })) << console_.text();
    // The page itself pays, with the challenge card; the challenge page posts too: dropped.
    ASSERT_EQ(evaluate(*webView, pageMessageScript("T-embedded", card::kChallenge)), "posted");
    ASSERT_TRUE(waitForElement(*webView, "#approve"));
    ASSERT_EQ(evaluate(*webView, HostileSite::postScript()), "posted");
    ASSERT_TRUE(runUntil([&] {
        return console_.contains("page message dropped: from another document than the payment page");
    }));
    press(*webView, "approve");
    ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 1; }));
    settle();
    ASSERT_EQ(delegate->records.size(), 1u);
    EXPECT_EQ(delegate->records[0]->retcode, "00");
    EXPECT_EQ(delegate->records[0]->MaskPan, "456210******0034");
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
    EXPECT_FALSE(sandbox_.order(kMerchant, HostileSite::kOrder));
}

TEST_P(PageControllers, ARedirectToAnAddressThatIsNoPaymentsDeliversTheReply) {
    app_.write("returnURL.jsp.html",
               "<script>function returnRST() { return 'retcode=00&resultCode=forged'; }</script>");
    const std::string file = "file://" + (app_.path() / "returnURL.jsp.html").string();
    int number = 0;
    for (const std::string& redirect :
         {file, std::string("data://x/returnURL.jsp"), std::string("javascript://x/%0areturnRST()")}) {
        SCOPED_TRACE(redirect);
        const ClientFactoryScope clients([&] { return std::make_unique<RedirectingClient>(redirect); });
        const auto webView = launch(order("T-redirect-" + std::to_string(++number)));
        ASSERT_TRUE(webView);
        payWithCard(*webView, card::kDecline);
        ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
        settle();
        ASSERT_EQ(results_->results.size(), 1u);
        EXPECT_EQ(results_->results[0]->retcode, sandbox::code::kCardDeclined)
            << "the gateway's answer, not a forged one";
        EXPECT_TRUE(console_.contains("redirect address is refused, the gateway's page is not shown ("))
            << console_.text();
        EXPECT_FALSE(pageIsUp());
    }
}

TEST_P(PageControllers, TheEmbeddedPageCannotBeLedAwayOrPayTwice) {
    const HostileSite hostile;
    app_.write("demo.html", "<html><body><p id=pay>pay</p></body></html>");
    const auto& delegate = embeddedRecords_;
    const auto controller = embeddedController();
    const auto show = [&](const char* orderNo) {
        const auto webView = showEmbedded(*controller, order(orderNo));
        EXPECT_TRUE(waitForElement(*webView, "#pay"));
        return webView;
    };
    const auto pay = [&](web::WebView& webView, const char* orderNo, std::string_view cardNumber) {
        return evaluate(webView, pageMessageScript(orderNo, cardNumber));
    };

    // Led to a foreign page, which posts: dropped.
    {
        const auto webView = show("T-led-away");
        ASSERT_TRUE(evaluate(*webView, "location.href = '" + hostile.url("/pay") + "'; 'went'"));
        ASSERT_TRUE(runUntil([&] {
            return console_.contains("page message dropped: from another document than the payment page");
        })) << console_.text();
    }
    // The page posts twice: one payment, one record.
    {
        const auto webView = show("T-embedded-twice");
        ASSERT_EQ(pay(*webView, "T-embedded-twice", card::kApprove), "posted");
        evaluate(*webView, HostileSite::postScript());
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 1; }));
        settle();
        EXPECT_EQ(delegate->records.size(), 1u);
        EXPECT_EQ(delegate->records[0]->retcode, "00");
    }
    // A redirect to a local file: the gateway's own answer is handed over.
    {
        app_.write(
            "returnURL.jsp.html",
            "<script>function returnRST() { return 'retcode=00&R34=FORGED&resultCode=forged'; }</script>");
        const std::string file = "file://" + (app_.path() / "returnURL.jsp.html").string();
        const ClientFactoryScope clients([&] { return std::make_unique<RedirectingClient>(file); });
        const auto webView = show("T-embedded-file");
        ASSERT_EQ(pay(*webView, "T-embedded-file", card::kDecline), "posted");
        ASSERT_TRUE(runUntil([&] { return delegate->records.size() == 2; }));
        EXPECT_EQ(delegate->records[1]->retcode, sandbox::code::kCardDeclined);
    }
    settle();
    EXPECT_EQ(delegate->records.size(), 2u);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 2u);
    EXPECT_FALSE(sandbox_.order(kMerchant, HostileSite::kOrder));
}

// The hosted page authorizing off the main thread, with a gateway that takes its time.
class LivePage : public PageFlows {
protected:
    bool offMainThread() const override { return true; }

    // Launches the page, pays with the slow card and waits until the authorization has reached the
    // gateway, which holds its answer for eight seconds.
    std::shared_ptr<web::WebView> payWithTheSlowCard(const char* orderNo) {
        const auto webView = launch(order(orderNo));
        if (!webView) return nullptr;
        payWithCard(*webView, card::kSlow);
        if (!runUntil([&] { return sandbox_.requestCount(RequestKind::Authorization) == 1; })) return nullptr;
        return webView;
    }

    // The slow card's answer comes well in time, however long a busy machine takes over the rest.
    test::TransportScope patient_{{30s, 60s}};
};

TEST_F(LivePage, TheWindowStaysLiveWhileTheGatewayAnswers) {
    const auto webView = launch(order("L-live"));
    ASSERT_TRUE(webView);
    ASSERT_TRUE(waitForElement(*webView, "#pay"));
    // Counts the frames the page paints.
    ASSERT_TRUE(evaluate(*webView,
                         "window.painted = 0; (function frame() { window.painted++; "
                         "requestAnimationFrame(frame); })(); 'counting'"));
    payWithCard(*webView, card::kSlow);
    ASSERT_TRUE(runUntil([&] { return sandbox_.requestCount(RequestKind::Authorization) == 1; }));

    const auto painted = [&] {
        return std::stoi(evaluate(*webView, "String(window.painted)").value_or("0"));
    };
    const int before = painted();
    int turns = 0;  // the main loop's turns: its 10 ms timer fires among them
    const auto runFor = [&](std::chrono::milliseconds slice) {
        toolkit.runUntil(
            [&] {
                ++turns;
                return false;
            },
            slice);
    };
    // On two busy cores the web process may take seconds over its next frame: wait for it up to
    // 6 s, still inside the eight seconds the gateway holds its answer.
    runFor(300ms);
    for (auto waited = 300ms; painted() <= before && waited < 6000ms; waited += 100ms) runFor(100ms);
    EXPECT_GT(painted(), before) << "the page repaints";
    EXPECT_GE(turns, 10) << "timers fire";
    EXPECT_EQ(evaluate(*webView, "document.getElementById('pay').getAttribute('aria-busy')"), "true")
        << "the page shows its progress";
    EXPECT_TRUE(results_->results.empty()) << "all while the gateway still holds its answer";
    EXPECT_TRUE(pageIsUp());

    ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
    EXPECT_EQ(results_->results[0]->retcode, "00");
    EXPECT_FALSE(pageIsUp());
}

TEST_F(LivePage, ACancelledPaymentIsRecoveredAndItsOutcomeDelivered) {
    const auto webView = payWithTheSlowCard("L-cancel");
    ASSERT_TRUE(webView);
    const auto page = std::dynamic_pointer_cast<ViewController>(root_->presentedViewController());
    ASSERT_TRUE(page);
    page->cancelAuthorization();
    ASSERT_TRUE(runUntil([&] { return results_->results.size() == 1; }));
    EXPECT_EQ(results_->results[0]->retcode, codes::kReversedAfterTimeout);
    EXPECT_EQ(sandbox_.order(kMerchant, "L-cancel")->status, sandbox::status::kReversed);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 1u);
    EXPECT_FALSE(pageIsUp());
    settle();
    EXPECT_EQ(results_->results.size(), 1u);
}

}  // namespace
}  // namespace veltrane
