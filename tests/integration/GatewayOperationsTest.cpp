// The operations against the sandbox gateway: real messages, real check tokens, a real ledger.
#include <gtest/gtest.h>

#include "SandboxApp.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
using sandbox::RequestKind;

using test::kSandboxExpiry;
using test::kSandboxMerchant;
using test::kSandboxTokenMerchant;
using test::sandboxPayment;

// Adds the transport and a ledger lookup to the shared sandbox app. Each test talks to the gateway
// through the blocking client and then compares the record with the ledger; the destructor checks
// the captured console afterwards.
class GatewayOperationsTest : public test::SandboxAppTest {
protected:
    // Runs after the body of each test, even one cut short by a failed ASSERT. The inherited
    // console capture is still alive here, since base members are destroyed after this body.
    ~GatewayOperationsTest() override {
        std::vector<std::string> secrets = {std::string(card::kApprove), std::string(card::kDecline),
                                            std::string(card::kReset)};
        // Tokens are known only at run time, so a test that obtains one must add it to tokens_ to
        // have it checked.
        secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
        test::expectCardDataMasked(console_, secrets);
    }

    std::string statusOf(const VeltraneParams& p) {
        const auto order = sandbox_.order(p.storeID, p.orderNo);
        // The placeholder lets a table row state that the gateway recorded no order, without a
        // separate case.
        return order ? order->status : "<none>";
    }

    test::TransportScope transport_;
    std::vector<std::string> tokens_;
};

TEST_F(GatewayOperationsTest, AuthorizationOutcomes) {
    const struct {
        const char* orderNo;
        std::string_view card;
        std::string_view retcode;
        const char* status;  // in the ledger afterwards
    } cases[] = {
        {"A-approve", card::kApprove, codes::kSuccess, "02"},
        {"A-decline", card::kDecline, "G51", "06"},
        {"A-noretcode", card::kNoRetCode, codes::kNoUsableAnswer, "<none>"},
        {"A-reset", card::kReset, codes::kTransportFailed, "<none>"},
        {"A-http500", card::kHttp500, "G96", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderNo);
        // A fresh request for each row: the client can change the one it is given, as the timeout
        // test shows.
        VeltraneParams request = sandboxPayment(c.orderNo, c.card);
        const auto result = Veltrane().auth(request);
        EXPECT_EQ(result->retcode, c.retcode);
        EXPECT_EQ(statusOf(request), c.status);
        // Still an authorization: recovery after a timeout would have left 7 or 9 here.
        EXPECT_EQ(request.transType, "1");
    }
    // Zero over the whole table: neither the connection reset nor the HTTP 500 makes the SDK ask
    // about the order or reverse it.
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
}

TEST_F(GatewayOperationsTest, ApprovedAuthorizationCarriesTheMaskedCardAndDeposits) {
    VeltraneParams request = sandboxPayment("B-1", card::kApprove);
    // Deposits together with the approval, so the ledger ends at 03, where the plain approval in
    // the table above ends at 02.
    request.depositFlag = "1";
    const auto result = Veltrane().auth(request);
    EXPECT_EQ(result->retcode, codes::kSuccess);
    // The first six and last four digits stay, with the six between them masked.
    EXPECT_EQ(result->MaskPan, "456210******0018");
    EXPECT_TRUE(result->redirectUrl.empty());
    EXPECT_EQ(statusOf(request), "03");

    // The same request becomes the query, so it asks about the same store and order number.
    request.transType = "7";
    const auto status = Veltrane().query(request);
    EXPECT_EQ(status->retcode, codes::kSuccess);
    EXPECT_EQ(status->orderstatus, "03");
    EXPECT_EQ(status->approveamount, "1500");
    EXPECT_EQ(status->MaskPan, "456210******0018");
}

TEST_F(GatewayOperationsTest, ReplyThatIsNotUtf8IsReadWithReplacementCharacters) {
    VeltraneParams request = sandboxPayment("C-1", card::kBadUtf8);
    const auto result = Veltrane().auth(request);
    EXPECT_EQ(result->retcode, codes::kSuccess);
    // These three bytes are U+FFFD, the replacement character, in UTF-8. The undecodable bytes
    // change the text but not the outcome, which is still a success.
    EXPECT_NE(result->resultCode.find("\xEF\xBF\xBD"), std::string::npos);
}

// The authorization answers after the transport gave up, so the SDK asks and reverses.
TEST_F(GatewayOperationsTest, TimeoutRecoveryOutcomes) {
    const struct {
        const char* orderNo;
        std::string_view card;
        const char* e60;
        std::string_view retcode;
        // Recovery rewrites the caller's request, so this shows the last step it took: 7 when it
        // stopped after the query, 9 when it went on to a reversal.
        const char* transTypeAfter;
        std::size_t reversals;
        const char* status;
    } cases[] = {
        {"T-authorized", card::kApprove, "delay:3000", codes::kReversedAfterTimeout, "9", 1, "09"},
        {"T-declined", card::kDecline, "delay:3000", codes::kTimedOut, "7", 0, "06"},
        {"T-reversal-refused", card::kApprove, "delay:3000,revfail", codes::kTimedOut, "9", 1, "02"},
    };
    // A running total, because the sandbox counts over all rows: it goes 0, 1, 1, 2 as the rows
    // add one, none and one reversal.
    std::size_t reversalsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderNo);
        VeltraneParams request = sandboxPayment(c.orderNo, c.card);
        // Carries the instructions to the sandbox: hold the answer back and, in the last row,
        // refuse the reversal as well.
        request.e60 = c.e60;
        const auto queriesBefore = sandbox_.requestCount(RequestKind::Query);
        EXPECT_EQ(Veltrane().auth(request)->retcode, c.retcode);
        EXPECT_EQ(request.transType, c.transTypeAfter);
        // Exactly one query in each row. It finds the first and third orders authorized, which
        // leads to a reversal, and the second declined, which leaves nothing to reverse.
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), queriesBefore + 1);
        EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), reversalsBefore + c.reversals);
        // The refused reversal leaves the order at 02, and the caller gets the timeout code and
        // not the reversed one.
        EXPECT_EQ(statusOf(request), c.status);
        reversalsBefore += c.reversals;
    }
}

TEST_F(GatewayOperationsTest, ReversalReversesInTheLedger) {
    VeltraneParams request = sandboxPayment("R-1", card::kApprove);
    ASSERT_EQ(Veltrane().auth(request)->retcode, codes::kSuccess);
    request.transType = "9";
    const auto reversed = Veltrane().authRev(request);
    EXPECT_EQ(reversed->retcode, codes::kSuccess);
    EXPECT_EQ(statusOf(request), "09");
    // The request still has transType 9, so this is the same reversal sent again, and the gateway
    // has to refuse it.
    EXPECT_NE(Veltrane().authRev(request)->retcode, codes::kSuccess)
        << "a reversed order is not reversed twice";

    // This order is never authorized, so the query has nothing to find in the ledger.
    VeltraneParams unknown = sandboxPayment("R-unknown", card::kApprove);
    unknown.transType = "7";
    EXPECT_EQ(Veltrane().query(unknown)->retcode, sandbox::code::kUnknownOrder);
}

TEST_F(GatewayOperationsTest, TokenIssuedThenPaysWithoutTheCard) {
    VeltraneParams first = sandboxPayment("K-1", card::kApprove, kSandboxTokenMerchant);
    first.trxTokenFlag = "1";
    const auto issued = Veltrane().auth(first);
    ASSERT_EQ(issued->retcode, codes::kSuccess);
    ASSERT_FALSE(issued->trxToken.empty());
    // Registered as soon as it is known, so the destructor also looks for it in the console.
    tokens_.push_back(issued->trxToken);
    EXPECT_EQ(issued->Expiry, kSandboxExpiry);

    // A new order number with neither card number nor security code, so only the token can pay.
    VeltraneParams again = sandboxPayment("K-2", "", kSandboxTokenMerchant);
    again.cvc = "";
    again.trxToken = issued->trxToken;
    const auto paid = Veltrane().auth(again);
    EXPECT_EQ(paid->retcode, codes::kSuccess);
    // The second payment carried no card, so the masked number in its ledger entry must come from
    // the card behind the token.
    EXPECT_EQ(sandbox_.order(kSandboxTokenMerchant, "K-2")->maskedCard, "456210******0018");
}

TEST_F(GatewayOperationsTest, CheckPassesForTheSandboxMerchants) {
    VeltraneParams request = sandboxPayment("H-1", card::kApprove);
    request.language = "2";
    const auto result = Veltrane().chkForAuth(request);
    EXPECT_EQ(result->retcode, codes::kSuccess);
    EXPECT_EQ(result->currency, "TWD");
    EXPECT_TRUE(result->CVC2);
    // The check reports on the merchant's setup without sending an authorization.
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 0u);
}

}  // namespace
}  // namespace veltrane
