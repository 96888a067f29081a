#include <gtest/gtest.h>

#include <functional>

#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// The currency is a parameter because the amount rule depends on it: "150" is refused for TWD and
// accepted for USD. The value types matter too, as a setting of another type is not read as the
// expected one.
MerchantEntry entry(std::string currency = "TWD") {
    return {{"currency", std::move(currency)},
            {"verifyReqURL", "http://127.0.0.1:1/v"},
            {"otherReqURL", "http://127.0.0.1:1/o"},
            {"CVC2", true},
            {"installmentList", "3,6,12"},
            {"trxTokenFlag", false},
            {"isAE", true}};
}

// A request that passes every check for merchant "S1".
VeltraneParams passing() {
    // No instalment choice (e03) is set here, since a choice would end the checks before the
    // amount, the flags and the token are looked at.
    VeltraneParams p;
    p.storeID = "S1";
    p.depositFlag = "0";
    p.language = "1";
    p.orderNo = "ORD-1";
    p.amount = "1500";
    p.queryFlag = "0";
    p.transType = "1";
    return p;
}

// The change gets both the request and the merchant entry by reference, so one row can alter
// either or set them against each other.
struct Case {
    const char* name;
    std::function<void(VeltraneParams&, MerchantEntry&)> change;
    std::string_view code;
};

TEST(ChkForAuth, ChecksInOrder) {
    // The instalment choice is searched for as a piece of the list's text, not as an element. In
    // "3,6,12" the choice "2" is found inside 12 and "," between two numbers, while "9" occurs
    // nowhere and is refused.
    const Case cases[] = {
        {"passes", [](auto&, auto&) {}, codes::kSuccess},
        {"no entry", [](auto& p, auto&) { p.storeID = "S9"; }, codes::kNoMerchantEntry},
        {"entry without currency", [](auto&, auto& e) { e.erase("currency"); }, codes::kNoCurrency},
        {"currency not a text", [](auto&, auto& e) { e["currency"] = 901; }, codes::kNoCurrency},
        {"no deposit flag", [](auto& p, auto&) { p.depositFlag = ""; }, codes::kNoDepositFlag},
        {"deposit flag 1", [](auto& p, auto&) { p.depositFlag = "1"; }, codes::kSuccess},
        {"deposit flag 2", [](auto& p, auto&) { p.depositFlag = "2"; }, codes::kBadDepositFlag},
        {"deposit flag ' 1'", [](auto& p, auto&) { p.depositFlag = " 1"; }, codes::kBadDepositFlag},
        {"no language", [](auto& p, auto&) { p.language = ""; }, codes::kNoLanguage},
        {"language 2", [](auto& p, auto&) { p.language = "2"; }, codes::kSuccess},
        {"language 0", [](auto& p, auto&) { p.language = "0"; }, codes::kBadLanguage},
        {"language 3", [](auto& p, auto&) { p.language = "3"; }, codes::kBadLanguage},
        {"no order number", [](auto& p, auto&) { p.orderNo = ""; }, codes::kNoOrderNumber},
        {"order number of 19", [](auto& p, auto&) { p.orderNo = std::string(19, '9'); }, codes::kSuccess},
        {"order number of 20", [](auto& p, auto&) { p.orderNo = std::string(20, '9'); },
         codes::kOrderNumberTooLong},
        // 19 characters, each an "e" with a combining accent: 57 bytes.
        {"19 accented characters",
         [](auto& p, auto&) {
             p.orderNo.clear();
             // The limit counts characters as a reader sees them. These are 19 of them but 38 code
             // points and 57 bytes, so counting either of the latter against the limit of 19 would
             // refuse the number.
             for (int i = 0; i < 19; ++i) p.orderNo += "e\xCC\x81";
         },
         codes::kSuccess},
        {"no instalment list", [](auto&, auto& e) { e.erase("installmentList"); }, codes::kNoInstallmentList},
        // An instalment choice is the last check, passed or failed.
        {"choice in the list",
         [](auto& p, auto&) {
             // The three members emptied below would each fail a later check. Success shows that
             // none of those checks runs once a choice is made.
             p.e03 = "3";
             p.amount = "";
             p.queryFlag = "";
             p.transType = "";
         },
         codes::kSuccess},
        {"comma counts as in the list", [](auto& p, auto&) { p.e03 = ","; }, codes::kSuccess},
        {"choice 2 is in 12", [](auto& p, auto&) { p.e03 = "2"; }, codes::kSuccess},
        {"choice not in the list", [](auto& p, auto&) { p.e03 = "9"; }, codes::kInstallmentNotOffered},
        {"choice with a list not a text",
         [](auto& p, auto& e) {
             // "9" is refused against the usual list. Here the list is a number, so there is no
             // text to search and the choice passes.
             p.e03 = "9";
             e["installmentList"] = 6;
         },
         codes::kSuccess},
        {"choice ends before the token check",
         [](auto& p, auto&) {
             // The merchant entry does not allow tokens, so without the choice this request would
             // end with kTokensNotAllowed.
             p.e03 = "6";
             p.trxTokenFlag = "1";
         },
         codes::kSuccess},
        {"no amount", [](auto& p, auto&) { p.amount = ""; }, codes::kNoAmount},
        {"TWD amount 99", [](auto& p, auto&) { p.amount = "99"; }, codes::kAmountTooShort},
        {"TWD amount 150", [](auto& p, auto&) { p.amount = "150"; }, codes::kAmountNotWhole},
        {"TWD amount 100", [](auto& p, auto&) { p.amount = "100"; }, codes::kSuccess},
        {"USD amount 1",
         [](auto& p, auto& e) {
             // "1" is shorter than the "99" that TWD refuses as too short; the length and
             // whole-amount rules do not hold for USD.
             p.amount = "1";
             e["currency"] = "USD";
         },
         codes::kSuccess},
        {"USD amount 150",
         [](auto& p, auto& e) {
             p.amount = "150";
             e["currency"] = "USD";
         },
         codes::kSuccess},
        {"no query flag", [](auto& p, auto&) { p.queryFlag = ""; }, codes::kNoQueryFlag},
        {"no transaction type", [](auto& p, auto&) { p.transType = ""; }, codes::kNoTransType},
        {"empty store ID with an entry", [](auto& p, auto&) { p.storeID = ""; }, codes::kNoStoreId},
        {"token asked, not allowed", [](auto& p, auto&) { p.trxTokenFlag = "1"; }, codes::kTokensNotAllowed},
        {"token asked, allowed",
         [](auto& p, auto& e) {
             p.trxTokenFlag = "1";
             e["trxTokenFlag"] = true;
         },
         codes::kSuccess},
        {"token asked, setting not a boolean",
         [](auto& p, auto& e) {
             // The request carries its flag as a text, the merchant entry as a boolean. A text "1"
             // in the entry does not count as permission.
             p.trxTokenFlag = "1";
             e["trxTokenFlag"] = "1";
         },
         codes::kTokensNotAllowed},
        {"token not asked, setting unread",
         [](auto& p, auto& e) {
             // The missing setting does no harm, because it matters only when the request asks for
             // a token.
             p.trxTokenFlag = "0";
             e.erase("trxTokenFlag");
         },
         codes::kSuccess},
        {"CVC2 setting not a boolean", [](auto&, auto& e) { e["CVC2"] = "true"; }, codes::kNoCvc2Setting},
        {"earlier check wins",
         [](auto& p, auto&) {
             // Three checks would fail. The deposit flag is looked at before the order number and
             // the amount, so its code is the one returned.
             p.depositFlag = "";
             p.orderNo = "";
             p.amount = "";
         },
         codes::kNoDepositFlag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client made from a text reads no configuration file, so its merchants are just the
        // ones put in below. It is new for each case, so nothing carries over.
        Veltrane client("test");
        VeltraneParams params = passing();
        MerchantEntry merchant = entry();
        // Has to come before the entry is copied into mersDict, or the change would not reach the
        // client.
        c.change(params, merchant);
        // Without an entry under the empty ID, that case would stop earlier at kNoMerchantEntry
        // and never reach the check for kNoStoreId.
        client.mersDict[""] = entry();  // for the empty store ID case
        client.mersDict["S1"] = merchant;
        EXPECT_EQ(client.chkForAuth(params)->retcode, c.code);
    }
}

TEST(ChkForAuth, ConfigurationErrorWinsOverEverything) {
    for (const std::string_view code : {codes::kNoConfiguration, codes::kNoCvc2Setting}) {
        Veltrane client("test");
        client.confError = true;
        client.confErrorCode = code;
        // This request would fail on its own as well, so getting the recorded code back shows that
        // the configuration error is looked at first and passed on unchanged.
        VeltraneParams empty;
        EXPECT_EQ(client.chkForAuth(empty)->retcode, code);
    }
}

TEST(ChkForAuth, SuccessCarriesTheMerchantSettingsOnly) {
    test::ConsoleCapture console;
    Veltrane client("test");
    client.mersDict["S1"] = entry("TWD");
    VeltraneParams params = passing();
    const auto result = client.chkForAuth(params);
    EXPECT_EQ(result->retcode, codes::kSuccess);
    EXPECT_TRUE(result->isAE);
    EXPECT_TRUE(result->CVC2);
    EXPECT_EQ(result->currency, "TWD");
    // This field and the two below belong to a gateway's answer. The check sends nothing, so they
    // stay empty.
    EXPECT_TRUE(result->resultCode.empty());
    EXPECT_TRUE(result->MaskPan.empty());
    EXPECT_TRUE(result->orderstatus.empty());
    // The whole list is compared, so an additional line, such as one showing the order number or
    // amount, would fail the test.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Currency ->  TWD", "storeID ->  S1", "CVC2 ->  true"}));
}

TEST(ChkForAuth, ConsoleLinesOfFailures) {
    test::ConsoleCapture console;
    Veltrane client("test");
    client.mersDict["S1"] = entry();
    VeltraneParams unknown = passing();
    unknown.storeID = "S404";
    EXPECT_EQ(client.chkForAuth(unknown)->retcode, codes::kNoMerchantEntry);
    VeltraneParams language = passing();
    language.language = "9";
    EXPECT_EQ(client.chkForAuth(language)->retcode, codes::kBadLanguage);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "merDict null, storeID ->  S404",
                  "no merchant entry: unknown store ID: the configuration has no merchant "
                  "\"S404\"; fix the request's storeID, or add the merchant to ToolKitConf.json",
                  "Currency ->  TWD", "language ->  9"}));
}

}  // namespace
}  // namespace veltrane
