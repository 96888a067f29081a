// The coordinator's direct operations against the sandbox gateway: real clients, real exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SandboxApp.h"
#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/Outcome.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
using sandbox::RequestKind;

using test::kSandboxTokenMerchant;

// Keeps each result in the order it was delivered, so a test can look at the newest and count them
// all.
class ResultLog : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

// Each test drives coordinator_ and then reads both ends: log_ for what the app was told, sandbox_
// for what the gateway received. Results are read straight after a call, without waiting, so the
// calls have to deliver before they return.
class CoordinatorSandbox : public test::SandboxAppTest {
protected:
    CoordinatorSandbox() { coordinator_.delegate = log_; }
    // Runs after every test, so each one also checks that the captured console shows no card
    // number in full. Tokens are known only once issued and are gathered from the results.
    ~CoordinatorSandbox() override {
        std::vector<std::string> secrets = {std::string(card::kApprove), "4444333322221111"};
        for (const auto& result : log_->results) {
            // A result without a token adds nothing to search for.
            if (!result->trxToken.empty()) secrets.push_back(result->trxToken);
        }
        test::expectCardDataMasked(console_, secrets);
    }

    static VeltraneParams order(std::string orderNo) {
        return test::sandboxOrder(kSandboxTokenMerchant, std::move(orderNo));
    }
    // Null until something has been delivered, so tests assert on it before they first look
    // inside.
    std::shared_ptr<VeltraneReturnArgs> last() const {
        return log_->results.empty() ? nullptr : log_->results.back();
    }

    // Declared before the coordinator and therefore destroyed after it.
    std::shared_ptr<ResultLog> log_ = std::make_shared<ResultLog>();
    AppCoordinator coordinator_;
};

TEST_F(CoordinatorSandbox, TokenPaymentQueryAndWalletPaymentReachTheDelegate) {
    // The coordinator's token payment sends the request as the app filled it: here a card that
    // asks for a token, then the token.
    VeltraneParams first = order("C-1");
    first.creditCard = card::kApprove;
    first.expiration = "2911";
    first.cvc = "123";
    first.trxTokenFlag = "1";
    coordinator_.payWithTrxToken(first);
    ASSERT_NE(last(), nullptr);
    ASSERT_EQ(last()->retcode, "00");
    ASSERT_FALSE(last()->trxToken.empty());

    VeltraneParams again = order("C-2");
    // The token from C-1 stands in for the card number, which this order leaves empty; the
    // gateway's record of C-2 then shows "token" as the way of payment.
    again.trxToken = last()->trxToken;
    again.expiration = "2911";
    coordinator_.payWithTrxToken(again);
    EXPECT_EQ(last()->retcode, "00");
    ASSERT_TRUE(sandbox_.order(kSandboxTokenMerchant, "C-2"));
    EXPECT_EQ(sandbox_.order(kSandboxTokenMerchant, "C-2")->payWay, "token");

    // Asks about the first order again by its number, so the answer depends on what the gateway
    // kept from C-1.
    VeltraneParams status = order("C-1");
    status.transType = "7";
    coordinator_.query(status);
    EXPECT_EQ(last()->retcode, "00");
    EXPECT_EQ(last()->orderstatus, sandbox::status::kAuthorized);

    VeltraneParams wallet = order("C-3");
    coordinator_.payWithApplePay(wallet);
    EXPECT_EQ(last()->retcode, "00");
    ASSERT_TRUE(sandbox_.order(kSandboxTokenMerchant, "C-3"));
    // The order carried no card, so this number came with the wallet payment. Six leading and four
    // trailing digits stay visible.
    EXPECT_EQ(sandbox_.order(kSandboxTokenMerchant, "C-3")->maskedCard, "444433******1111");
    // Four operations, four results: none was lost or delivered twice.
    EXPECT_EQ(log_->results.size(), 4u);
}

// A query's record tells whether the order is paid by its status, whatever its "00" says.
TEST_F(CoordinatorSandbox, AQuerysOutcomeIsItsOrdersStatus) {
    const auto pay = [&](const char* orderNo, std::string_view cardNumber, const char* depositFlag) {
        VeltraneParams request = order(orderNo);
        request.creditCard = cardNumber;
        request.expiration = "2911";
        request.depositFlag = depositFlag;
        coordinator_.payWithTrxToken(request);
    };
    pay("S-authorized", card::kApprove, "0");
    pay("S-captured", card::kApprove, "1");
    pay("S-declined", card::kDecline, "0");
    pay("S-pending", card::kChallenge, "0");
    pay("S-reversed", card::kApprove, "0");
    VeltraneParams reversal = order("S-reversed");
    reversal.transType = "9";
    makeClient()->authRev(reversal);

    const struct {
        const char* orderNo;
        std::string_view status;  // in the sandbox's ledger
        Outcome expected;
    } cases[] = {
        {"S-authorized", sandbox::status::kAuthorized, Outcome::approved},
        {"S-captured", sandbox::status::kCaptured, Outcome::approved},
        {"S-declined", sandbox::status::kDeclined, Outcome::declined},
        {"S-reversed", sandbox::status::kReversed, Outcome::declined},
        {"S-pending", sandbox::status::kPendingChallenge, Outcome::unknown},
        {"S-never-paid", "", Outcome::declined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderNo);
        const auto stored = sandbox_.order(kSandboxTokenMerchant, c.orderNo);
        EXPECT_EQ(stored ? std::string_view(stored->status) : "", c.status);
        VeltraneParams status = order(c.orderNo);
        status.transType = "7";
        coordinator_.query(status);
        ASSERT_NE(last(), nullptr);
        EXPECT_EQ(last()->orderstatus, c.status);
        EXPECT_EQ(name(outcome(*last())), name(c.expected));
        log_->results.clear();
        coordinator_.queryAsync(status);
        ASSERT_TRUE(headless::runUntil([&] { return !log_->results.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(name(outcome(*last())), name(c.expected)) << "the same without blocking";
    }
}

TEST_F(CoordinatorSandbox, TokenPaymentWithoutATokenStillSendsTheAuthorization) {
    VeltraneParams request = order("C-4");
    coordinator_.payWithTrxToken(request);
    ASSERT_NE(last(), nullptr);
    // The sandbox's answer (no card, no token), not the client's own "A0022".
    EXPECT_EQ(last()->retcode, sandbox::code::kMissingField);
    // The count proves that the refusal came back from the gateway and was not made up locally.
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
}

// The opposite of the token payment above: the missing storeID is caught before sending, so the
// delegate gets a result while the gateway counts no query.
TEST_F(CoordinatorSandbox, QueryWithoutStoreIdSendsNothing) {
    VeltraneParams request = order("C-5");
    request.storeID.clear();
    request.transType = "7";
    coordinator_.query(request);
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(last()->retcode, "A0020");
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
}

TEST_F(CoordinatorSandbox, WithoutADelegateTheExchangeStillHappens) {
    // A second coordinator beside the fixture's, with no delegate set. With nobody to tell, the
    // proof has to come from the gateway, and the empty log shows the result did not stray to the
    // other coordinator's delegate.
    AppCoordinator bare;
    VeltraneParams request = order("C-6");
    request.creditCard = card::kApprove;
    request.expiration = "2911";
    bare.payWithTrxToken(request);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
    EXPECT_TRUE(sandbox_.order(kSandboxTokenMerchant, "C-6"));
    EXPECT_TRUE(log_->results.empty());
}

}  // namespace
}  // namespace veltrane
