// The token payment and the wallet entry point against the sandbox gateway.
#include <gtest/gtest.h>

#include "SandboxApp.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
using sandbox::RequestKind;

using test::kSandboxTokenMerchant;
// The tests expect payWithApplePay to put this card into the request whatever card the caller set,
// so the sent copy, the caller's request and the masked number are all compared with it.
constexpr const char* kWalletCard = "4444333322221111";

// Answers every authorization with one record of its own, to show which record comes back.
class RecordingClient : public Veltrane {
public:
    RecordingClient() : Veltrane(std::string()) {}
    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams) override {
        // The push copies the request, so a test can change and reuse it for a second call without
        // altering what the first call recorded.
        sent.push_back(veltraneParams);
        return reply;
    }
    std::vector<VeltraneParams> sent;
    // One record serves every call. The tests compare the shared pointers, so equality means the
    // very same object came back and not merely equal contents.
    std::shared_ptr<VeltraneReturnArgs> reply = std::make_shared<VeltraneReturnArgs>();
};

class PaymentsTest : public test::SandboxAppTest {
protected:
    // Runs after the test body but before the base class's console_ is destroyed, so the check
    // covers everything captured during the test, tokens_ included.
    ~PaymentsTest() override {
        std::vector<std::string> secrets = {std::string(card::kApprove), kWalletCard, "4111111111111111"};
        secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
        test::expectCardDataMasked(console_, secrets);
    }

    // Sets neither a card nor a token. Each test adds its own means of payment, so the refusal
    // cases below really start without a token.
    static VeltraneParams payment(std::string orderNo) {
        VeltraneParams p = test::sandboxOrder(kSandboxTokenMerchant, std::move(orderNo));
        p.expiration = test::kSandboxExpiry;
        p.cvc = test::kSandboxCvc;
        return p;
    }

    test::TransportScope transport_;
    std::vector<std::string> tokens_;
};

TEST_F(PaymentsTest, ATokenPaymentNeedsTheTokenThenTheExpiryBeforeAnythingIsSent) {
    // The first row lacks both values and still yields A0022, which proves that the token is
    // checked before the expiry. The last row has a token, so only the missing expiry is left to
    // refuse.
    const struct {
        const char* trxToken;
        const char* expiration;
        const char* retcode;
    } cases[] = {
        {"", "", "A0022"},
        {"", "2911", "A0022"},
        {"TOKEN-1", "", "A0024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retcode);
        // A fresh capture for each case makes front() the first line of this call, not of an
        // earlier one.
        test::ConsoleCapture lines;
        RecordingClient client;
        VeltraneParams request = payment("T-refused");
        request.trxToken = c.trxToken;
        request.expiration = c.expiration;
        const auto result = client.payWithTrxToken(request);
        EXPECT_EQ(result->retcode, c.retcode);
        // A refusal must come back in a record of its own. The client's reply would mean that auth
        // had been reached.
        EXPECT_NE(result, client.reply);
        EXPECT_TRUE(client.sent.empty());
        ASSERT_FALSE(lines.lines().empty());
        EXPECT_EQ(lines.lines().front(), "auth with trxtoken");
    }
}

TEST_F(PaymentsTest, BothPaymentsReturnTheAuthorizationsVeryRecord) {
    RecordingClient client;
    // Set before both calls, so the later check can show that neither of them rewrote the record's
    // code.
    client.reply->retcode = "TO";
    VeltraneParams request = payment("T-same");
    request.trxToken = "TOKEN-1";
    EXPECT_EQ(client.payWithTrxToken(request), client.reply);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].trxToken, "TOKEN-1");

    test::ConsoleCapture lines;
    // Both values differ from the wallet's on purpose: the expiry 0101 must arrive as 1812, which
    // shows that they are replaced and not just filled in when empty.
    request.creditCard = "4111111111111111";
    request.expiration = "0101";
    EXPECT_EQ(client.payWithApplePay(request), client.reply);
    EXPECT_EQ(client.reply->retcode, "TO");  // the web view controller's hand-off changes nothing
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_TRUE(client.sent[1].creditCard == kWalletCard);  // compared quietly: card data
    EXPECT_EQ(client.sent[1].expiration, "1812");
    // The replacement is made in the caller's own object, so the request holds the wallet's card
    // and expiry after the call.
    EXPECT_TRUE(request.creditCard == kWalletCard);
    EXPECT_EQ(request.expiration, "1812");
    ASSERT_FALSE(lines.lines().empty());
    EXPECT_EQ(lines.lines().front(), "auth with trxtoken");
}

TEST_F(PaymentsTest, ATokenFromAnEarlierPaymentPaysAgain) {
    VeltraneParams first = payment("T-first");
    first.creditCard = card::kApprove;
    first.trxTokenFlag = "1";
    const auto earlier = Veltrane().auth(first);
    ASSERT_EQ(earlier->retcode, "00");
    ASSERT_FALSE(earlier->trxToken.empty());
    // Registered before the second payment, so the destructor looks for the token in the console
    // output even if a later assertion ends the test early.
    tokens_.push_back(earlier->trxToken);

    VeltraneParams again = payment("T-again");
    again.trxToken = earlier->trxToken;
    const auto result = Veltrane().payWithTrxToken(again);
    EXPECT_EQ(result->retcode, "00");
    const auto order = sandbox_.order(kSandboxTokenMerchant, "T-again");
    ASSERT_TRUE(order);
    // The second request carries a token and no card, and the ledger must show that it was paid
    // that way.
    EXPECT_EQ(order->payWay, "token");
    EXPECT_EQ(order->status, sandbox::status::kAuthorized);
}

TEST_F(PaymentsTest, TheWalletPaymentAuthorizesItsFixedCard) {
    VeltraneParams request = payment("W-1");
    request.creditCard = card::kDecline;  // replaced by the wallet's card, which approves
    const auto result = Veltrane().payWithApplePay(request);
    EXPECT_EQ(result->retcode, "00");
    EXPECT_EQ(result->MaskPan, "444433******1111");
    const auto order = sandbox_.order(kSandboxTokenMerchant, "W-1");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->maskedCard, "444433******1111");
    // Exactly one authorization may reach the sandbox; an attempt with the declined card first
    // would make it two.
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Authorization), 1u);
}

}  // namespace
}  // namespace veltrane
