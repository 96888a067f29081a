#include <gtest/gtest.h>

#include <functional>

#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

MerchantEntry entry(std::string currency = "TWD") {
    return {{"currency", std::move(currency)}, {"verifyReqURL", "http://127.0.0.1:1/v"},
            {"otherReqURL", "http://127.0.0.1:1/o"}, {"CVC2", true}, {"installmentList", "3,6,12"},
            {"trxTokenFlag", false}, {"isAE", true}};
}

// A request that passes every check for merchant "S1".
VeltraneParams passing() {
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

struct Case {
    const char* name;
    std::function<void(VeltraneParams&, MerchantEntry&)> change;
    const char* code;
};

TEST(ChkForAuth, ChecksInOrder) {
    const Case cases[] = {
        {"passes", [](auto&, auto&) {}, "00"},
        {"no entry", [](auto& p, auto&) { p.storeID = "S9"; }, "A0002"},
        {"entry without currency", [](auto&, auto& e) { e.erase("currency"); }, "A0003"},
        {"currency not a text", [](auto&, auto& e) { e["currency"] = 901; }, "A0003"},
        {"no deposit flag", [](auto& p, auto&) { p.depositFlag = ""; }, "A0004"},
        {"deposit flag 1", [](auto& p, auto&) { p.depositFlag = "1"; }, "00"},
        {"deposit flag 2", [](auto& p, auto&) { p.depositFlag = "2"; }, "A0005"},
        {"deposit flag ' 1'", [](auto& p, auto&) { p.depositFlag = " 1"; }, "A0005"},
        {"no language", [](auto& p, auto&) { p.language = ""; }, "A0006"},
        {"language 2", [](auto& p, auto&) { p.language = "2"; }, "00"},
        {"language 0", [](auto& p, auto&) { p.language = "0"; }, "A0007"},
        {"language 3", [](auto& p, auto&) { p.language = "3"; }, "A0007"},
        {"no order number", [](auto& p, auto&) { p.orderNo = ""; }, "A0008"},
        {"order number of 19", [](auto& p, auto&) { p.orderNo = std::string(19, '9'); }, "00"},
        {"order number of 20", [](auto& p, auto&) { p.orderNo = std::string(20, '9'); }, "A0009"},
        // 19 characters, each an "e" with a combining accent: 57 bytes.
        {"19 accented characters", [](auto& p, auto&) { p.orderNo.clear(); for (int i = 0; i < 19; ++i) p.orderNo += "e\xCC\x81"; }, "00"},
        {"no instalment list", [](auto&, auto& e) { e.erase("installmentList"); }, "A0010"},
        // An instalment choice is the last check, passed or failed.
        {"choice in the list", [](auto& p, auto&) { p.e03 = "3"; p.amount = ""; p.queryFlag = ""; p.transType = ""; }, "00"},
        {"comma counts as in the list", [](auto& p, auto&) { p.e03 = ","; }, "00"},
        {"choice 2 is in 12", [](auto& p, auto&) { p.e03 = "2"; }, "00"},
        {"choice not in the list", [](auto& p, auto&) { p.e03 = "9"; }, "A0011"},
        {"choice with a list not a text", [](auto& p, auto& e) { p.e03 = "9"; e["installmentList"] = 6; }, "00"},
        {"choice ends before the token check", [](auto& p, auto&) { p.e03 = "6"; p.trxTokenFlag = "1"; }, "00"},
        {"no amount", [](auto& p, auto&) { p.amount = ""; }, "A0012"},
        {"TWD amount 99", [](auto& p, auto&) { p.amount = "99"; }, "A0013"},
        {"TWD amount 150", [](auto& p, auto&) { p.amount = "150"; }, "A0014"},
        {"TWD amount 100", [](auto& p, auto&) { p.amount = "100"; }, "00"},
        {"USD amount 1", [](auto& p, auto& e) { p.amount = "1"; e["currency"] = "USD"; }, "00"},
        {"USD amount 150", [](auto& p, auto& e) { p.amount = "150"; e["currency"] = "USD"; }, "00"},
        {"no query flag", [](auto& p, auto&) { p.queryFlag = ""; }, "A0015"},
        {"no transaction type", [](auto& p, auto&) { p.transType = ""; }, "A0017"},
        {"empty store ID with an entry", [](auto& p, auto&) { p.storeID = ""; }, "A0020"},
        {"token asked, not allowed", [](auto& p, auto&) { p.trxTokenFlag = "1"; }, "C0001"},
        {"token asked, allowed", [](auto& p, auto& e) { p.trxTokenFlag = "1"; e["trxTokenFlag"] = true; }, "00"},
        {"token asked, setting not a boolean", [](auto& p, auto& e) { p.trxTokenFlag = "1"; e["trxTokenFlag"] = "1"; }, "C0001"},
        {"token not asked, setting unread", [](auto& p, auto& e) { p.trxTokenFlag = "0"; e.erase("trxTokenFlag"); }, "00"},
        {"CVC2 setting not a boolean", [](auto&, auto& e) { e["CVC2"] = "true"; }, "A0001"},
        {"earlier check wins", [](auto& p, auto&) { p.depositFlag = ""; p.orderNo = ""; p.amount = ""; }, "A0004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Veltrane client("test");
        VeltraneParams params = passing();
        MerchantEntry merchant = entry();
        c.change(params, merchant);
        client.mersDict[""] = entry();  // for the empty store ID case
        client.mersDict["S1"] = merchant;
        EXPECT_EQ(client.chkForAuth(params)->retcode, c.code);
    }
}

TEST(ChkForAuth, ConfigurationErrorWinsOverEverything) {
    for (const char* code : {"A0026", "A0001"}) {
        Veltrane client("test");
        client.confError = true;
        client.confErrorCode = code;
        VeltraneParams empty;
        EXPECT_EQ(client.chkForAuth(empty)->retcode, code);
    }
}

TEST(ChkForAuth, SuccessCarriesTheMerchantSettingsOnly) {
    testing::ConsoleCapture console;
    Veltrane client("test");
    client.mersDict["S1"] = entry("TWD");
    VeltraneParams params = passing();
    const auto result = client.chkForAuth(params);
    EXPECT_EQ(result->retcode, "00");
    EXPECT_TRUE(result->isAE);
    EXPECT_TRUE(result->CVC2);
    EXPECT_EQ(result->currency, "TWD");
    EXPECT_TRUE(result->resultCode.empty());
    EXPECT_TRUE(result->MaskPan.empty());
    EXPECT_TRUE(result->orderstatus.empty());
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Currency ->  TWD", "storeID ->  S1", "CVC2 ->  true"}));
}

TEST(ChkForAuth, ConsoleLinesOfFailures) {
    testing::ConsoleCapture console;
    Veltrane client("test");
    client.mersDict["S1"] = entry();
    VeltraneParams unknown = passing();
    unknown.storeID = "S404";
    EXPECT_EQ(client.chkForAuth(unknown)->retcode, "A0002");
    VeltraneParams language = passing();
    language.language = "9";
    EXPECT_EQ(client.chkForAuth(language)->retcode, "A0007");
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"merDict null, storeID ->  S404", "Currency ->  TWD", "language ->  9"}));
}

}  // namespace
}  // namespace veltrane
