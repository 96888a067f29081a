// Only the gateway's return page of this payment settles it, in the real engine (Toolkit.h) and in
// both controllers: each way the gateway's pages may be left for a page that is not this payment's
// return page, a return page that never answers, and a redirect the web view refuses. Each row ends
// with the app's records next to the sandbox's ledger, and a recovery that settles what is left.
#include "PageFlows.h"
#include "veltrane/OrderStatus.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The hostile site of a second loopback origin, with return pages of its own: each gives a forged
// result for any check token, reached by a link, a 302, a meta refresh or a form post.
class ForeignReturnPages : public HostileSite {
public:
    ForeignReturnPages() : HostileSite("127.0.0.2") {
        const auto returnPage = [](const char* result) {
            return [result](const httplib::Request&, httplib::Response& response) {
                response.set_content(std::string("<p>foreign</p><script>function returnRST() { return '") +
                                         result + "'; }</script>",
                                     "text/html");
            };
        };
        server().Get("/acs/returnURL.jsp", returnPage("retcode=00&trxtoken=FORGED&R34=FORGED&resultCode=ok"));
        server().Post("/acs/returnURL.jsp",
                      returnPage("retcode=00&trxtoken=FORGED&R34=FORGED&resultCode=ok"));
        server().Get("/decline/returnURL.jsp", returnPage("retcode=G51&resultCode=declined"));
        server().Get("/302", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect("/acs/returnURL.jsp?checktoken=" + request.get_param_value("checktoken"),
                                  302);
        });
        server().Get("/meta", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(
                "<meta http-equiv=\"refresh\" content=\"0;url=/acs/returnURL.jsp?checktoken=" +
                    request.get_param_value("checktoken") + "\">",
                "text/html");
        });
        server().Get("/form", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(
                "<form method=\"post\" action=\"/acs/returnURL.jsp?checktoken=" +
                    request.get_param_value("checktoken") +
                    "\"><input name=\"x\" value=\"1\"></form><script>document.forms[0].submit()</script>",
                "text/html");
        });
    }
};

// A "gateway" whose challenge leads to a return page of this payment whose returnRST() never returns.
class StuckGateway : public test::LoopbackServer {
public:
    StuckGateway() {
        server().Get("/challenge", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect("/returnURL.jsp?checktoken=" + request.get_param_value("checktoken"), 302);
        });
        server().Get("/returnURL.jsp", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<p>stuck</p><script>function returnRST() { for (;;) {} }</script>",
                                 "text/html");
        });
    }
};

enum class Controller { hosted, embedded };

class ReturnPages : public PageFlows, public ::testing::WithParamInterface<Controller> {
protected:
    bool offMainThread() const override { return false; }

    void SetUp() override {
        PageFlows::SetUp();
        std::filesystem::copy_file(std::filesystem::path(VELTRANE_RESOURCES_DIR) / "demo.html",
                                   app_.path() / "demo.html");
        previousJournal_ = AppCoordinator::setJournalDirectory(journal_.path());
        recovery_.delegate = recovered_;
    }
    void TearDown() override {
        AppCoordinator::setJournalDirectory(previousJournal_);
        PageFlows::TearDown();
    }

    bool hosted() const { return GetParam() == Controller::hosted; }

    // The page of `orderNo`, paid with the challenge card: its web view once it shows the
    // gateway's challenge page, and the check token the flow redirected with.
    std::shared_ptr<web::WebView> atTheChallenge(const std::string& orderNo, std::string& checkToken) {
        std::shared_ptr<web::WebView> webView;
        if (hosted()) {
            coordinator_.pageEnded = [this](Outcome outcome) { ends_.push_back(outcome); };
            webView = launch(order(orderNo));
        } else {
            if (!embedded_) {
                embedded_ = embeddedController();
                embedded_->setPageEnded([this](Outcome outcome) { ends_.push_back(outcome); });
            }
            VeltraneParams request = order(orderNo);
            request.currency = "USD";
            webView = showEmbedded(*embedded_, request);
        }
        if (!webView) return nullptr;
        payWithCard(*webView, card::kChallenge);
        if (!waitForElement(*webView, "#approve")) return nullptr;
        const auto address = webView->url();
        const auto at = address ? address->absoluteString().find("checktoken=") : std::string::npos;
        if (at == std::string::npos) return nullptr;
        checkToken = address->absoluteString().substr(at + std::string_view("checktoken=").size());
        return webView;
    }

    // The records the app was given for its pages.
    std::vector<std::shared_ptr<VeltraneReturnArgs>>& records() {
        return hosted() ? results_->results : embeddedRecords_->records;
    }
    // The app takes the page away, as after the customer closed it.
    void endPage() {
        if (hosted()) {
            root_->dismiss(false);
        } else {
            embedded_->pressed();
        }
    }
    std::string status(const std::string& orderNo) const {
        const auto stored = sandbox_.order(kMerchant, orderNo);
        return stored ? stored->status : "none";
    }
    // The journal's one entry recovered: its record, or null (and a failure) unless the recovery
    // gave exactly one recovered payment.
    std::shared_ptr<RecoveredPayment> recoverTheOnlyEntry() {
        recovered_->results.clear();
        recovery_.recoverPayments();
        EXPECT_EQ(recovered_->results.size(), 1u);
        if (recovered_->results.size() != 1) return nullptr;
        return std::dynamic_pointer_cast<RecoveredPayment>(recovered_->results[0]);
    }

    test::TempDir journal_;
    std::filesystem::path previousJournal_;
    AppCoordinator recovery_;
    std::shared_ptr<RecordingResultDelegate> recovered_ = std::make_shared<RecordingResultDelegate>();
    std::shared_ptr<VeltraneWebViewController> embedded_;
    std::vector<Outcome> ends_;
};
INSTANTIATE_TEST_SUITE_P(Controllers, ReturnPages,
                         ::testing::Values(Controller::hosted, Controller::embedded),
                         [](const ::testing::TestParamInfo<Controller>& info) {
                             return info.param == Controller::hosted ? "Hosted" : "Embedded";
                         });

// The challenge page leads to a foreign origin's "return page" that says approved: not read, no
// record; the order waits at the gateway, and recovery finds it pending and reverses nothing.
TEST_P(ReturnPages, AForeignOriginsReturnPageSettlesNothing) {
    const ForeignReturnPages foreign;
    const struct {
        const char* how;
        const char* path;
    } ways[] = {
        {"script", "/acs/returnURL.jsp"}, {"302", "/302"}, {"meta refresh", "/meta"}, {"form post", "/form"}};
    const auto notRead = [&] {
        const auto lines = console_.lines();
        return std::count(lines.begin(), lines.end(), "return page not read: not the gateway's origin");
    };
    int number = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const std::string orderNo = "R-foreign-" + std::to_string(++number);
        records().clear();
        ends_.clear();
        std::string token;
        const auto webView = atTheChallenge(orderNo, token);
        ASSERT_TRUE(webView);
        const std::string foreignPage = foreign.url(way.path) + "?checktoken=" + token;
        const auto before = notRead();
        ASSERT_TRUE(evaluate(*webView, "location.href = '" + foreignPage + "'; 'went'"));
        ASSERT_TRUE(runUntil([&] { return notRead() > before; })) << console_.text();
        settle();
        EXPECT_TRUE(records().empty()) << "no forged result reaches the app";
        EXPECT_EQ(status(orderNo), sandbox::status::kPendingChallenge);

        endPage();
        EXPECT_EQ(ends_, std::vector<Outcome>{Outcome::unknown});
        const auto found = recoverTheOnlyEntry();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->entry.orderNo, orderNo);
        EXPECT_EQ(outcome(*found), Outcome::unknown) << "pending: not paid";
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    }
}

// Another order's genuine, approved return page does not settle this one.
TEST_P(ReturnPages, AnotherOrdersReturnPageSettlesNothing) {
    std::string paidToken;
    {
        const auto webView = atTheChallenge("R-paid", paidToken);
        ASSERT_TRUE(webView);
        press(*webView, "approve");
        ASSERT_TRUE(runUntil([&] { return records().size() == 1; }));
        EXPECT_EQ(records()[0]->retcode, "00");
        EXPECT_EQ(status("R-paid"), sandbox::status::kAuthorized);
    }
    records().clear();
    std::string token;
    const auto webView = atTheChallenge("R-unpaid", token);
    ASSERT_TRUE(webView);
    const std::string paidReturnPage =
        "http://127.0.0.1:" + std::to_string(sandbox_.port()) + "/returnURL.jsp?checktoken=" + paidToken;
    ASSERT_TRUE(evaluate(*webView, "location.href = '" + paidReturnPage + "'; 'went'"));
    ASSERT_TRUE(runUntil([&] {
        return console_.contains("return page not read: it is another payment's (its check token differs)");
    })) << console_.text();
    settle();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(status("R-unpaid"), sandbox::status::kPendingChallenge);
    endPage();
}

// The customer approves at the gateway, then a foreign page says declined: the app is not told a
// decline, the entry stays, and recovery reverses the authorization the app never learnt of.
TEST_P(ReturnPages, AnApprovalFollowedByAForeignDeclineIsLeftToRecovery) {
    const ForeignReturnPages foreign;
    std::string token;
    const auto webView = atTheChallenge("R-approved", token);
    ASSERT_TRUE(webView);
    http::CurlTransport transport;
    transport.post("http://127.0.0.1:" + std::to_string(sandbox_.port()) + "/challenge",
                   "checktoken=" + token + "&answer=approve", "application/x-www-form-urlencoded");
    ASSERT_EQ(status("R-approved"), sandbox::status::kAuthorized);
    ASSERT_TRUE(evaluate(*webView, "location.href = '" + foreign.url("/decline/returnURL.jsp") +
                                       "?checktoken=" + token + "'; 'went'"));
    ASSERT_TRUE(runUntil([&] { return console_.contains("return page not read: not the gateway's origin"); }))
        << console_.text();
    settle();
    EXPECT_TRUE(records().empty()) << "no decline the gateway did not give";

    endPage();
    EXPECT_EQ(ends_, std::vector<Outcome>{Outcome::unknown});
    const auto found = recoverTheOnlyEntry();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->retcode, codes::kReversedAfterTimeout);
    EXPECT_EQ(outcome(*found), Outcome::recovered);
    EXPECT_EQ(status("R-approved"), sandbox::status::kReversed);
}

// A return page of this payment whose returnRST() never returns: past the deadline (20 s) the payment
// ends as unknown (V0006), the page goes, and the entry stays for recovery.
TEST_P(ReturnPages, AReturnPageThatNeverAnswersEndsAsUnknown) {
    const StuckGateway stuck;
    const ClientFactoryScope clients(
        [&] { return std::make_unique<RedirectingClient>(stuck.url("/challenge")); });
    std::shared_ptr<web::WebView> webView;
    if (hosted()) {
        coordinator_.pageEnded = [this](Outcome outcome) { ends_.push_back(outcome); };
        webView = launch(order("R-stuck"));
    } else {
        embedded_ = embeddedController();
        embedded_->setPageEnded([this](Outcome outcome) { ends_.push_back(outcome); });
        VeltraneParams request = order("R-stuck");
        request.currency = "USD";
        webView = showEmbedded(*embedded_, request);
    }
    ASSERT_TRUE(webView);
    payWithCard(*webView, card::kChallenge);
    // The SDK's own deadline of 20 s, waited for in full.
    ASSERT_TRUE(toolkit.runUntil([&] { return !records().empty(); }, 60s)) << console_.text();
    EXPECT_EQ(records()[0]->retcode, codes::kReturnPageTimedOut);
    EXPECT_EQ(outcome(*records()[0]), Outcome::unknown);
    EXPECT_TRUE(hosted() ? !pageIsUp() : webView->isHidden());
    EXPECT_EQ(ends_, std::vector<Outcome>{Outcome::unknown});
    EXPECT_EQ(status("R-stuck"), sandbox::status::kPendingChallenge);

    const auto found = recoverTheOnlyEntry();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entry.orderNo, "R-stuck");
    EXPECT_EQ(found->orderstatus, sandbox::status::kPendingChallenge);
}

// A "00" whose redirect the web view refuses is no approval: V0005, the entry kept and recovered as
// sent, the order still waiting at the gateway.
TEST_P(ReturnPages, ARefusedRedirectIsNoApproval) {
    const ClientFactoryScope clients(
        [] { return std::make_unique<RedirectingClient>("http://gateway.example/challenge"); });
    std::shared_ptr<web::WebView> webView;
    if (hosted()) {
        webView = launch(order("R-refused"));
    } else {
        embedded_ = embeddedController();
        VeltraneParams request = order("R-refused");
        request.currency = "USD";
        webView = showEmbedded(*embedded_, request);
    }
    ASSERT_TRUE(webView);
    payWithCard(*webView, card::kChallenge);
    ASSERT_TRUE(runUntil([&] { return !records().empty(); }));
    EXPECT_EQ(records()[0]->retcode, codes::kChallengeNotShown);
    EXPECT_EQ(outcome(*records()[0]), Outcome::unknown);
    EXPECT_EQ(status("R-refused"), sandbox::status::kPendingChallenge);

    const auto found = recoverTheOnlyEntry();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entry.orderNo, "R-refused");
    EXPECT_EQ(found->orderstatus, sandbox::status::kPendingChallenge);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 1u) << "queried as a payment that was sent";
}

}  // namespace
}  // namespace veltrane
