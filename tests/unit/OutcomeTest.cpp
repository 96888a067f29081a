#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "code_descriptions.inc"
#include "veltrane/OrderStatus.h"
#include "veltrane/Outcome.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// The address stays empty except where it matters: a success code with an address means a
// challenge is still to come, not an approval.
struct Case {
    std::string_view retcode;
    Outcome expected;
    std::string_view redirectUrl = "";
};

// Every code of <veltrane/codes.h>, the empty one, and codes of a gateway's own.
const Case kCases[] = {
    {codes::kSuccess, Outcome::approved},
    {codes::kSuccess, Outcome::challengePending, "https://gateway.test/challenge"},
    {codes::kTimedOut, Outcome::unknown},
    {codes::kTransportFailed, Outcome::unknown},
    {codes::kNoUsableAnswer, Outcome::unknown},
    {"", Outcome::unknown},
    {codes::kReversedAfterTimeout, Outcome::recovered},
    {codes::kNoCvc2Setting, Outcome::refusedBeforeSending},
    {codes::kNoMerchantEntry, Outcome::refusedBeforeSending},
    {codes::kNoCurrency, Outcome::refusedBeforeSending},
    {codes::kNoDepositFlag, Outcome::refusedBeforeSending},
    {codes::kBadDepositFlag, Outcome::refusedBeforeSending},
    {codes::kNoLanguage, Outcome::refusedBeforeSending},
    {codes::kBadLanguage, Outcome::refusedBeforeSending},
    {codes::kNoOrderNumber, Outcome::refusedBeforeSending},
    {codes::kOrderNumberTooLong, Outcome::refusedBeforeSending},
    {codes::kNoInstallmentList, Outcome::refusedBeforeSending},
    {codes::kInstallmentNotOffered, Outcome::refusedBeforeSending},
    {codes::kNoAmount, Outcome::refusedBeforeSending},
    {codes::kAmountTooShort, Outcome::refusedBeforeSending},
    {codes::kAmountNotWhole, Outcome::refusedBeforeSending},
    {codes::kNoQueryFlag, Outcome::refusedBeforeSending},
    {codes::kNoTransType, Outcome::refusedBeforeSending},
    {codes::kNoStoreId, Outcome::refusedBeforeSending},
    {codes::kNoTrxToken, Outcome::refusedBeforeSending},
    {codes::kNoExpiration, Outcome::refusedBeforeSending},
    {codes::kNoConfiguration, Outcome::refusedBeforeSending},
    {codes::kTokensNotAllowed, Outcome::refusedBeforeSending},
    {codes::kPageTemplateUnavailable, Outcome::refusedBeforeSending},
    {codes::kJournalEntryDamaged, Outcome::unknown},
    {codes::kChallengeNotShown, Outcome::unknown},
    {codes::kReturnPageTimedOut, Outcome::unknown},
    {codes::kJournalNotOpened, Outcome::unknown},
    {codes::kJournalUnavailable, Outcome::refusedBeforeSending},
    {codes::kOrderFieldNotText, Outcome::refusedBeforeSending},
    {codes::kChallengeNotShown, Outcome::unknown},
    {codes::kReturnPageTimedOut, Outcome::unknown},
    {codes::kPaymentInFlight, Outcome::refusedBeforeSending},
    // The gateway's own: a decline, also where one looks like an SDK code.
    {"G51", Outcome::declined},
    {"G96", Outcome::declined},
    {"A0099", Outcome::declined},
    {"00 ", Outcome::declined},
};

TEST(Outcome, FromRetcodeAloneNeverFromResultCode) {
    // The trace shows the address as well, because the success code has two rows that differ only
    // there.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.retcode) + " " + std::string(c.redirectUrl));
        VeltraneReturnArgs record;
        record.retcode = c.retcode;
        record.redirectUrl = c.redirectUrl;
        // Outcomes are compared by name so that a failure prints a readable word.
        EXPECT_EQ(name(outcome(record)), name(c.expected));
        // What a reply without "retCode" carries today: an app that read it would hand over goods.
        record.resultCode = "approved";
        // The result code must change nothing: an empty retcode stays unknown even beside a
        // resultCode of approved.
        EXPECT_EQ(name(outcome(record)), name(c.expected));
    }
}

// A query's or a recovery's record says what the order's status says; a payment's with the same
// fields is read by its retcode.
TEST(Outcome, AnOrdersStateIsReadByItsStatus) {
    const struct {
        std::string_view retcode;
        std::string_view orderstatus;
        Outcome expected;
    } cases[] = {
        {codes::kSuccess, orderstatus::kAuthorized, Outcome::approved},
        {codes::kSuccess, orderstatus::kCaptured, Outcome::approved},
        {codes::kSuccess, orderstatus::kPending, Outcome::unknown},
        {codes::kSuccess, "", Outcome::unknown},
        {codes::kSuccess, orderstatus::kDeclined, Outcome::declined},
        {codes::kSuccess, orderstatus::kReversed, Outcome::declined},
        {codes::kSuccess, "05", Outcome::declined},
        {"G10", "", Outcome::declined},  // the gateway knows no such order
        {codes::kTimedOut, "", Outcome::unknown},
        {codes::kTransportFailed, "", Outcome::unknown},
        {codes::kNoStoreId, "", Outcome::refusedBeforeSending},
        {codes::kReversedAfterTimeout, orderstatus::kReversed, Outcome::recovered},
        {codes::kJournalEntryDamaged, "", Outcome::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.retcode) + " " + std::string(c.orderstatus));
        OrderStatusRecord query;
        RecoveredPayment recovered;
        recovered.approvedBefore = true;
        for (VeltraneReturnArgs* record :
             {static_cast<VeltraneReturnArgs*>(&query), static_cast<VeltraneReturnArgs*>(&recovered)}) {
            record->retcode = c.retcode;
            record->orderstatus = c.orderstatus;
            EXPECT_EQ(name(outcome(*record)), name(c.expected));
        }
        // A paid order the app was never told of is reversed by the next recovery: not paid yet.
        recovered.approvedBefore = false;
        EXPECT_EQ(outcome(recovered), c.expected == Outcome::approved ? Outcome::unknown : c.expected);
    }
    VeltraneReturnArgs payment;
    payment.retcode = codes::kSuccess;
    payment.orderstatus = orderstatus::kDeclined;
    EXPECT_EQ(outcome(payment), Outcome::approved);
}

// The check runs one way only: a row whose code has no description passes here. The outcome test
// covers just the codes in the table, so a described code without a row would go unnoticed there.
TEST(Outcome, EveryDescribedCodeHasACase) {
    for (const auto& described : internal::kCodeDescriptions) {
        SCOPED_TRACE(std::string(described.code));
        EXPECT_TRUE(std::any_of(std::begin(kCases), std::end(kCases),
                                [&](const Case& c) { return c.retcode == described.code; }));
    }
}

TEST(Describe, TheDocsTextForEachOwnCodeAndTheGatewaysForAnyOther) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.retcode));
        const std::string_view text = describe(c.retcode);
        EXPECT_FALSE(text.empty());
        const bool sandboxCode = std::any_of(
            std::begin(internal::kSandboxCodeDescriptions), std::end(internal::kSandboxCodeDescriptions),
            [&](const auto& described) { return described.code == c.retcode; });
        EXPECT_EQ(text == internal::kGatewayCodeDescription, c.expected == Outcome::declined && !sandboxCode);
    }
    // A kind named in the doc's kinds table comes with what that kind asks.
    EXPECT_NE(describe("G11").find("What to do: check the order. The outcome is unknown"),
              std::string_view::npos);
    EXPECT_NE(describe("").find("the blank notice that show sends first"), std::string_view::npos);
    EXPECT_NE(describe(codes::kNoDepositFlag).find("depositFlag is empty. What to do: fix the request."),
              std::string_view::npos);
    // Markdown stays in the doc: no code marks, no link targets.
    for (const auto& described : internal::kCodeDescriptions) {
        SCOPED_TRACE(std::string(described.code));
        EXPECT_EQ(described.text.find('`'), std::string_view::npos);
        EXPECT_EQ(described.text.find("](#"), std::string_view::npos);
    }
}

// The sandbox gateway's codes are described as its table says, not as any gateway's code; the SDK
// still reads them as a gateway's.
TEST(Describe, EachSandboxCodeAsItsRowSays) {
    const struct {
        std::string_view code;
        std::string_view todo;
    } cases[] = {
        {"G06", "What to do: retry later, after checking the clock."},
        {"G11", "What to do: check the order."},
        {"G51", "What to do: show a decline."},
        {"G96", "What to do: retry later; for an authorization: check the order."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code));
        EXPECT_NE(describe(c.code).find(c.todo), std::string_view::npos) << describe(c.code);
    }
    for (const auto& described : internal::kSandboxCodeDescriptions) {
        SCOPED_TRACE(std::string(described.code));
        EXPECT_EQ(describe(described.code).rfind("the sandbox gateway's code: ", 0), 0u);
        VeltraneReturnArgs record;
        record.retcode = described.code;
        EXPECT_EQ(name(outcome(record)), "declined");
    }
}

// Every code has a developer's text and a customer's message in both of the page's languages; the
// customer's never shows a code or a digit.
TEST(CustomerMessage, EveryCodeHasBothTextsInBothLanguages) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.retcode));
        VeltraneReturnArgs record;
        record.retcode = c.retcode;
        record.redirectUrl = c.redirectUrl;
        EXPECT_FALSE(describe(c.retcode).empty());
        const std::string_view english = customerMessage(outcome(record), VeltraneParams::Language::English);
        const std::string_view chinese =
            customerMessage(outcome(record), VeltraneParams::Language::TraditionalChinese);
        EXPECT_FALSE(english.empty());
        EXPECT_FALSE(chinese.empty());
        EXPECT_NE(english, chinese);
        for (const std::string_view message : {english, chinese}) {
            EXPECT_EQ(message.find_first_of("0123456789"), std::string_view::npos) << message;
            if (!c.retcode.empty()) {
                EXPECT_EQ(message.find(c.retcode), std::string_view::npos) << message;
            }
        }
    }
    // Each outcome has its own row, in the order of the enumeration.
    for (std::size_t i = 0; i < std::size(internal::kCustomerMessages); ++i) {
        EXPECT_EQ(internal::kCustomerMessages[i].outcome, name(static_cast<Outcome>(i)));
    }
    EXPECT_EQ(name(static_cast<Outcome>(std::size(internal::kCustomerMessages) - 1)),
              name(Outcome::recovered));
    EXPECT_EQ(customerMessage(Outcome::approved, VeltraneParams::Language::TraditionalChinese),
              "付款完成，謝謝您！");
    EXPECT_EQ(customerMessage(Outcome::cancelled, VeltraneParams::Language::English),
              "The payment was cancelled, and nothing was charged.");
}

}  // namespace
}  // namespace veltrane
