// The recovery journal in the payments against the sandbox gateway: each authorization of the
// coordinator and the page controllers has its entry on the disk before the request goes out, and
// until its outcome has been delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "JournalSupport.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/VeltraneWebViewController.h"
#include "veltrane/ViewController.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
using sandbox::RequestKind;

// The card values below go into the orders and are then looked for as plain substrings in the
// journal's files. A value that also occurs in an order number, an amount or a currency ("1500",
// for one) would fail expectNoCardData with no card data there.
constexpr std::string_view kExpiry = "2912";
constexpr std::string_view kCvc = "8642";
constexpr std::string_view kUnknownToken = "TOKEN-NOT-ISSUED-5c1e";

// One request as it went out, and the journal as it stood then.
struct Sent {
    std::string transType;
    std::string checkToken;
    std::vector<JournalEntry> entries;
    std::map<std::string, std::string> files;
};

// Every record, and the journal's entries when it came.
class JournalAwareDelegate : public ProcessResultDelegate, public VeltraneWebViewControllerDelegate {
public:
    explicit JournalAwareDelegate(std::filesystem::path directory) : directory_(std::move(directory)) {}
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override { keep(std::move(result)); }
    void veltraneWebViewControllerResponse(std::shared_ptr<VeltraneReturnArgs> result) override {
        keep(std::move(result));
    }

    std::vector<std::shared_ptr<VeltraneReturnArgs>> records;
    // One count for each record, taken by keep. A test that pays several times and checks it must
    // clear it together with `records`.
    std::vector<std::size_t> entriesAtDelivery;
    // This one does not run parallel to `records`: an entry still in another state at delivery
    // adds nothing.
    std::vector<std::string> retcodesAnsweredAtDelivery;  // of the entries answered then

private:
    // Runs inside the delivery callback, so the journal is read while the payment code is still
    // waiting for the app to return. An entry settled before the callback would be missing from
    // the count, which is how the tests tell "removed after delivery" from "removed before".
    void keep(std::shared_ptr<VeltraneReturnArgs> result) {
        records.push_back(std::move(result));
        const auto entries = test::journalEntries(directory_);
        entriesAtDelivery.push_back(entries.size());
        for (const auto& entry : entries) {
            if (entry.state == JournalState::answered) retcodesAnsweredAtDelivery.push_back(entry.retcode);
        }
    }
    std::filesystem::path directory_;
};

// The text a page posts for an order of 1500 TWD. The arguments are joined in without any
// escaping, so neither may hold '&' or '='. Merchant, amount and currency must match the entries
// that the hosted and embedded cases expect.
std::string pageMessage(std::string_view orderNo, std::string_view cardNumber) {
    return "trxType=1&merid=SANDBOX-TWD&amount=1500&orderNumber=" + std::string(orderNo) +
           "&card=" + std::string(cardNumber) + "&expiration=" + std::string(kExpiry) +
           "&cvc=" + std::string(kCvc) +
           "&orderdesc=Tea&currency=TWD&depositFlag=0&trxTokenFlag=0&queryFlag=0";
}

class JournalPayments : public test::SandboxJournalTest {
protected:
    JournalPayments() {
        headless::install();
        app_.write("demo.html", "<html><body>the app's own page</body></html>");
        coordinator_.delegate = delegate_;
        // Kept so that the destructor can put it back; otherwise this test's delegate would stay
        // set after the test.
        previousDelegate2_ = delegate2();
        setDelegate2(delegate_);
    }
    ~JournalPayments() override {
        setDelegate2(previousDelegate2_);
        std::vector<std::string> secrets = {std::string(card::kApprove), std::string(card::kChallenge),
                                            "4444333322221111", std::string(kUnknownToken)};
        // The check tokens are known only from the requests that went out, so they are gathered
        // here and not listed as constants. The console must show none of them.
        for (const auto& request : sent_) secrets.push_back(request.checkToken);
        test::expectCardDataMasked(console_, secrets);
    }

    const std::filesystem::path& directory() const { return journal_.path(); }

    static VeltraneParams tokenOrder(std::string orderNo) {
        VeltraneParams p = test::sandboxOrder(test::kSandboxTokenMerchant, std::move(orderNo));
        p.creditCard = card::kApprove;
        p.expiration = kExpiry;
        p.cvc = kCvc;
        return p;
    }

    // A hosted page as the coordinator presents it; the test plays the page on its web view.
    std::shared_ptr<web::WebView> hostedPage(bool offMainThread = false) {
        // The cases share one `root_`, so a page that an earlier case left presented is taken down
        // first.
        root_->dismiss(false);
        const auto page = std::make_shared<ViewController>();
        page->setAuthorizesOffMainThread(offMainThread);
        root_->present(page, false);
        // A caller may write post(*hostedPage(), ...): the temporary pointer keeps the web view
        // alive until the whole expression ends. A test that goes on using the view must hold the
        // pointer itself.
        return page->webView();
    }

    // Runs the main thread until the delegate has a record: a payment off the main thread delivers
    // later, one on it already has.
    void awaitDelivery() {
        // The result is dropped on purpose of the callers' checks: after a timeout `records` is
        // still empty, and the ASSERT_EQ on its size that follows reports it.
        headless::runUntil([&] { return !delegate_->records.empty(); }, std::chrono::seconds(20));
    }
    // Runs the main thread until the journal holds no entry: an entry is settled after its delivery.
    // What stays is the approval markers.
    bool journalEmpties() {
        return headless::runUntil([&] { return test::noEntryLeft(directory()); }, std::chrono::seconds(20));
    }
    // An asynchronous operation's record, delivered on this (the main) thread.
    void awaitCompletion() {
        // ASSERT_TRUE leaves only this helper, not the test. The case goes on to its own check of
        // the number of records, which then fails too.
        ASSERT_TRUE(
            headless::runUntil([this] { return !delegate_->records.empty(); }, std::chrono::seconds(30)));
    }
    // Hands the record to the delegate, so that an asynchronous operation gets the same look at
    // the journal on delivery as the other flows. It captures `this`, so the operation must
    // complete while the fixture lives.
    ResultCompletion completion() {
        return [this](std::shared_ptr<VeltraneReturnArgs> record) {
            delegate_->getProcessResult(std::move(record));
        };
    }

    void post(web::WebView& webView, const std::string& body) {
        ASSERT_TRUE(headless::postScriptMessage(webView, "ToApp", web::ScriptValue::fromText(body)));
    }

    // No card data in any file, whatever its name; the digests aside (64 hex digits each), which
    // are over the fields and may hold any run of digits.
    void expectNoCardData(const Sent& request) const {
        // A digest could contain "2912" or "8642" by pure chance, so each run of 64 hex digits is
        // cut out before the short values are searched for.
        const std::regex digest("[0-9a-f]{64}");
        for (const auto& [name, contents] : request.files) {
            const std::string text = std::regex_replace(contents, digest, "");
            for (const std::string_view secret :
                 {card::kApprove, card::kChallenge, kExpiry, kCvc, kUnknownToken}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << contents;
            }
            // Searched in the uncut contents, unlike the card data: a check token inside a run of
            // 64 hex digits would be found as well.
            EXPECT_EQ(text.find(request.checkToken), std::string::npos) << name;
        }
    }

    std::vector<Sent> sent_;
    // Declared after `sent_`, which its callback fills: members are built in order and destroyed
    // in reverse, so the vector exists for as long as the callback can run. The journal is copied
    // at that moment because the entry will be gone once the payment is over.
    test::ObservedTransportScope transport_{[this](std::string_view, std::string_view body) {
        sent_.push_back({test::formValue(body, "T01"), test::formValue(body, "checktoken"),
                         test::journalEntries(directory()), test::journalFiles(directory())});
    }};
    std::shared_ptr<JournalAwareDelegate> delegate_ = std::make_shared<JournalAwareDelegate>(journal_.path());
    std::shared_ptr<ProcessResultDelegate> previousDelegate2_;
    AppCoordinator coordinator_;
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
};

TEST_F(JournalPayments, EachAuthorizationIsJournaledFromBeforeItIsSentUntilItsOutcomeIsDelivered) {
    const auto embedded = std::make_shared<VeltraneWebViewController>();
    embedded->setDelegate(delegate_);
    const struct {
        const char* path;
        JournalEntry expected;
        std::function<void()> pay;
        const char* retcode = "00";
    } cases[] = {
        {"the coordinator's token payment",
         {"SANDBOX-USD", "J-1", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] {
             VeltraneParams request = tokenOrder("J-1");
             coordinator_.payWithTrxToken(request);
         }},
        {"the coordinator's wallet payment",
         {"SANDBOX-USD", "J-2", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] {
             VeltraneParams request = tokenOrder("J-2");
             coordinator_.payWithApplePay(request);
         }},
        {"the hosted page",
         {"SANDBOX-TWD", "J-3", "1500", "TWD", "1", {}, JournalState::sent, "", false},
         [&] { post(*hostedPage(), pageMessage("J-3", card::kApprove)); }},
        {"the embedded page",
         {"SANDBOX-TWD", "J-4", "1500", "TWD", "1", {}, JournalState::sent, "", false},
         [&] {
             VeltraneParams shown;
             embedded->setAuthorizesOffMainThread(false);
             embedded->show(shown);
             post(*embedded->mWebView(), pageMessage("J-4", card::kApprove));
         }},
        {"the coordinator's token payment, off the main thread",
         {"SANDBOX-USD", "J-1a", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] { coordinator_.payWithTrxTokenAsync(tokenOrder("J-1a")); }},
        {"the coordinator's wallet payment, off the main thread",
         {"SANDBOX-USD", "J-2a", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] { coordinator_.payWithApplePayAsync(tokenOrder("J-2a")); }},
        {"the hosted page, off the main thread",
         {"SANDBOX-TWD", "J-3a", "1500", "TWD", "1", {}, JournalState::sent, "", false},
         [&] { post(*hostedPage(true), pageMessage("J-3a", card::kApprove)); }},
        {"the embedded page, off the main thread",
         {"SANDBOX-TWD", "J-4a", "1500", "TWD", "1", {}, JournalState::sent, "", false},
         [&] {
             VeltraneParams shown;
             embedded->setAuthorizesOffMainThread(true);
             embedded->show(shown);
             post(*embedded->mWebView(), pageMessage("J-4a", card::kApprove));
         }},
        {"the asynchronous authorization",
         {"SANDBOX-USD", "J-13", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] {
             authAsync(tokenOrder("J-13"), completion());
             awaitCompletion();
         }},
        {"the asynchronous token payment",
         {"SANDBOX-USD", "J-14", "1500", "USD", "1", {}, JournalState::sent, "", false},
         [&] {
             VeltraneParams request = tokenOrder("J-14");
             request.trxToken = kUnknownToken;
             payWithTrxTokenAsync(request, completion());
             awaitCompletion();
         },
         "G13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sent_.clear();
        delegate_->records.clear();
        delegate_->entriesAtDelivery.clear();
        delegate_->retcodesAnsweredAtDelivery.clear();
        const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        c.pay();
        awaitDelivery();
        const auto after = std::chrono::system_clock::now();

        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].transType, "1");
        ASSERT_EQ(sent_[0].entries.size(), 1u) << "the entry is on the disk as the authorization goes out";
        JournalEntry entry = sent_[0].entries[0];
        EXPECT_GE(entry.time, before);
        EXPECT_LE(entry.time, after);
        entry.time = {};
        EXPECT_EQ(entry, c.expected);
        EXPECT_TRUE(sent_[0].files.contains("journal.sqlite3")) << "the journal's database";
        expectNoCardData(sent_[0]);

        ASSERT_EQ(delegate_->records.size(), 1u);
        EXPECT_EQ(delegate_->records[0]->retcode, c.retcode);
        EXPECT_EQ(delegate_->entriesAtDelivery, std::vector<std::size_t>{1}) << "removed only after delivery";
        const bool approved = std::string_view(c.retcode) == "00";
        EXPECT_EQ(delegate_->retcodesAnsweredAtDelivery, std::vector<std::string>(approved ? 1 : 0, "00"))
            << "an approval is answered on the disk before the app sees it";
        EXPECT_TRUE(journalEmpties());
        const auto approvals = test::approvals(directory());
        EXPECT_EQ(approvals.size(), approved ? 1u : 0u);
        for (const auto& approval : approvals)
            EXPECT_EQ(approval.orderNo, c.expected.orderNo) << "an approval is kept for its order";
        test::journalDatabase(directory())->pruneApprovals(std::chrono::sys_seconds::max());
    }
}

TEST_F(JournalPayments, AQueryIsNotJournaled) {
    VeltraneParams request = tokenOrder("J-5");
    request.transType = "7";
    coordinator_.query(request);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].entries.empty());
}

TEST_F(JournalPayments, AHostedPaymentOnTheGatewaysPagesStaysJournaledUntilTheReturnPageDelivers) {
    auto webView = hostedPage();
    post(*webView, pageMessage("J-6", card::kChallenge));
    ASSERT_EQ(headless::loads(*webView).size(), 2u) << "the page, then the challenge";
    const auto challenge = headless::loads(*webView).back().request.value();
    EXPECT_TRUE(delegate_->records.empty());
    EXPECT_EQ(test::journalEntries(directory()).size(), 1u);

    ASSERT_TRUE(headless::finishNavigation(*webView, challenge));
    const std::string token =
        challenge.absoluteString().substr(challenge.absoluteString().find("checktoken="));
    const auto returnPage = web::URL::fromString("http://127.0.0.1:" + std::to_string(sandbox_.port()) +
                                                 "/returnURL.jsp?" + token)
                                .value();
    ASSERT_TRUE(headless::finishNavigation(*webView, returnPage));
    EXPECT_EQ(test::journalEntries(directory()).size(), 1u);
    ASSERT_TRUE(
        headless::answerScriptEvaluation(*webView, web::ScriptValue::fromText("retcode=00&resultCode=ok")));
    ASSERT_EQ(delegate_->records.size(), 1u);
    EXPECT_EQ(delegate_->entriesAtDelivery, std::vector<std::size_t>{1});
    EXPECT_EQ(delegate_->retcodesAnsweredAtDelivery, std::vector<std::string>{"00"});
    EXPECT_TRUE(journalEmpties());
    EXPECT_EQ(test::approvals(directory()).size(), 1u);
}

TEST_F(JournalPayments, APageThatEndsWithoutAResultLeavesItsEntryForRecovery) {
    {
        auto webView = hostedPage();
        post(*webView, pageMessage("J-7", card::kChallenge));
        // This message carries no result, so closing the page gives the app no record, and the
        // entry is all that is left of the payment.
        post(*webView, "close");
        root_->dismiss(false);
    }
    EXPECT_TRUE(delegate_->records.empty());
    ASSERT_EQ(test::journalEntries(directory()).size(), 1u);

    // The challenge was never answered: the order is not authorized, and recovery says so.
    coordinator_.recoverPayments();
    ASSERT_EQ(delegate_->records.size(), 1u);
    const auto recovered = std::dynamic_pointer_cast<RecoveredPayment>(delegate_->records[0]);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->entry.orderNo, "J-7");
    // "00" is not an approval here. The order status carries the outcome, and a challenge still
    // pending means no authorization, so there is nothing to reverse either.
    EXPECT_EQ(recovered->retcode, "00");
    EXPECT_EQ(recovered->orderstatus, sandbox::status::kPendingChallenge);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalPayments, AnAuthorizationWhoseEntryCannotBeWrittenIsNotSent) {
    // A path beneath a regular file can never become a directory, whatever the permissions of the
    // user running the test.
    const auto blocked = app_.write("not-a-directory", "x") / "veltrane";
    const test::JournalDirectoryScope unusable(blocked);
    const auto embedded = std::make_shared<VeltraneWebViewController>();
    embedded->setDelegate(delegate_);
    const struct {
        const char* path;
        std::function<void()> pay;
    } cases[] = {
        {"the coordinator's token payment",
         [&] {
             VeltraneParams request = tokenOrder("J-8");
             coordinator_.payWithTrxToken(request);
         }},
        {"the coordinator's wallet payment",
         [&] {
             VeltraneParams request = tokenOrder("J-9");
             coordinator_.payWithApplePay(request);
         }},
        {"the hosted page", [&] { post(*hostedPage(), pageMessage("J-10", card::kApprove)); }},
        {"the embedded page",
         [&] {
             VeltraneParams shown;
             embedded->setAuthorizesOffMainThread(false);
             embedded->show(shown);
             post(*embedded->mWebView(), pageMessage("J-11", card::kApprove));
         }},
        {"the coordinator's token payment, off the main thread",
         [&] { coordinator_.payWithTrxTokenAsync(tokenOrder("J-8a")); }},
        {"the coordinator's wallet payment, off the main thread",
         [&] { coordinator_.payWithApplePayAsync(tokenOrder("J-9a")); }},
        {"the hosted page, off the main thread",
         [&] { post(*hostedPage(true), pageMessage("J-10a", card::kApprove)); }},
        {"the embedded page, off the main thread",
         [&] {
             VeltraneParams shown;
             embedded->setAuthorizesOffMainThread(true);
             embedded->show(shown);
             post(*embedded->mWebView(), pageMessage("J-11a", card::kApprove));
         }},
        {"the asynchronous authorization",
         [&] {
             authAsync(tokenOrder("J-15"), completion());
             awaitCompletion();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        delegate_->records.clear();
        c.pay();
        awaitDelivery();
        ASSERT_EQ(delegate_->records.size(), 1u);
        EXPECT_EQ(delegate_->records[0]->retcode, codes::kJournalUnavailable);
    }
    // `sent_` is not cleared between these cases, so this one check covers them all. The sandbox's
    // own count confirms it from the receiving side.
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 0u);
    EXPECT_TRUE(console_.contains("recovery journal not written, nothing sent:")) << console_.text();
    EXPECT_EQ(root_->presentedViewController(), nullptr) << "the hosted page closed with its record";
}

TEST_F(JournalPayments, AnOrderNumberThatIsNotUtf8IsRefusedAsSuch) {
    // The byte 0xFF occurs in no valid UTF-8 text. The journal's directory is usable here, so the
    // refusal comes from the field and has its own code, apart from kJournalUnavailable.
    VeltraneParams request = tokenOrder("J-\xff");
    coordinator_.payWithTrxToken(request);
    ASSERT_EQ(delegate_->records.size(), 1u);
    EXPECT_EQ(delegate_->records[0]->retcode, codes::kOrderFieldNotText);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalPayments, WithTheJournalOffPaymentsGoOnUnjournaled) {
    // An empty path turns the journal off, and the payment goes through. A path that is set but
    // cannot be written, as in the test with the blocked directory, refuses it instead.
    const test::JournalDirectoryScope off{std::filesystem::path()};
    VeltraneParams request = tokenOrder("J-12");
    coordinator_.payWithTrxToken(request);
    ASSERT_EQ(delegate_->records.size(), 1u);
    EXPECT_EQ(delegate_->records[0]->retcode, "00");
    // directory() is still the fixture's own journal, so this shows that nothing was written there
    // in spite of the empty path.
    EXPECT_TRUE(test::journalSettled(directory()));
    EXPECT_TRUE(console_.contains("recovery journal off: the payment is not journaled")) << console_.text();
}

}  // namespace
}  // namespace veltrane
