// The merchant entries that the clients of one configuration file share until one changes its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/TestSupport.h"
#include "veltrane/MerchantDictionary.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

MerchantEntry entry(const std::string& currency) {
    return {{"currency", currency}, {"CVC2", true}};
}

TEST(MerchantDictionary, ACopyIsSharedUntilEitherSideWritesThroughAnyMember) {
    const MerchantDictionary::Map original{{"S1", entry("TWD")}, {"S2", entry("USD")}};
    const std::function<void(MerchantDictionary&)> writes[] = {
        [](MerchantDictionary& d) { d["S1"]["currency"] = "JPY"; },
        [](MerchantDictionary& d) { d.at("S1")["currency"] = "JPY"; },
        [](MerchantDictionary& d) { d.find(std::string_view("S1"))->second["currency"] = "JPY"; },
        [](MerchantDictionary& d) { d.begin()->second["currency"] = "JPY"; },
        [](MerchantDictionary& d) { d.insert_or_assign("S3", entry("EUR")); },
        [](MerchantDictionary& d) { d.emplace("S3", entry("EUR")); },
        [](MerchantDictionary& d) { d.erase("S2"); },
        [](MerchantDictionary& d) { d.erase(d.find(std::string_view("S2"))); },
        [](MerchantDictionary& d) { d.clear(); },
    };
    for (std::size_t n = 0; n < std::size(writes); ++n) {
        SCOPED_TRACE(n);
        MerchantDictionary first = original;
        MerchantDictionary second = first;
        EXPECT_EQ(&first.map(), &second.map()) << "a copy shares the entries";
        writes[n](second);
        EXPECT_EQ(first.map(), original) << "the other side never sees a write";
        EXPECT_NE(second.map(), original);
        writes[n](first);
        EXPECT_EQ(first, second) << "the same write on each gives the same entries";
    }
    MerchantDictionary empty;
    EXPECT_TRUE(empty.empty());
    empty["S1"] = entry("TWD");
    EXPECT_EQ(empty.size(), 1u);
}

// Fresh clients of one unchanged file share its entries; one that changes its own changes nobody
// else's, nor what the next fresh client loads.
TEST(MerchantDictionary, FreshClientsShareTheLoadedEntriesAndAWriteStaysInItsClient) {
    const test::TempDir dir;
    const test::MainBundleScope bundle(dir.path());
    const test::ConsoleCapture console;
    dir.write("ToolKitConf.json",
              test::encryptedConfiguration(nlohmann::json::array({{{"MerID", "S1"},
                                                                   {"Currency", "TWD"},
                                                                   {"VerifyReqURL", "https://v.test/auth"},
                                                                   {"OtherReqURL", "https://v.test/other"},
                                                                   {"TrxToken", true},
                                                                   {"IsAE", false},
                                                                   {"CVC2", true},
                                                                   {"Installment", "3,6"}}})
                                               .dump()));
    // Kept for the next clients only once it has settled (a file still being written is read again).
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    Veltrane first;
    const Veltrane second;
    ASSERT_EQ(first.mersDict.size(), 1u) << console.text();
    EXPECT_EQ(&first.mersDict.map(), &second.mersDict.map()) << "loaded once, shared";

    first.mersDict["S1"]["currency"] = "USD";
    first.mersDict["S2"] = entry("JPY");
    const Veltrane third;
    for (const Veltrane* other : {&second, &third}) {
        EXPECT_EQ(other->mersDict.size(), 1u);
        EXPECT_EQ(std::get<std::string>(other->mersDict.at("S1").at("currency")), "TWD");
    }
    EXPECT_EQ(std::get<std::string>(first.mersDict.at("S1").at("currency")), "USD");
}

}  // namespace
}  // namespace veltrane
