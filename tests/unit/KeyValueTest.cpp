/*
 * Checks how text of key=value items joined by "&" is read and masked. Text is first cut into
 * items, each item is split into a key and a value, and a field table then decides which member of
 * the record receives the value. The last test holds masking to a stricter rule than reading,
 * since it hides digits that the reader would not accept as a value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KeyValue.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

std::vector<std::string> itemsOf(std::string_view text) {
    std::vector<std::string> items;
    forEachItem(text, [&](std::string_view item) { items.emplace_back(item); });
    return items;
}

TEST(KeyValue, ItemsKeepEveryEmptyOne) {
    EXPECT_EQ(itemsOf(""), (std::vector<std::string>{""}));
    EXPECT_EQ(itemsOf("a=1"), (std::vector<std::string>{"a=1"}));
    // Four separators give five items, so leading, doubled and trailing ones each add an empty
    // item.
    EXPECT_EQ(itemsOf("&a=1&&b=2&"), (std::vector<std::string>{"", "a=1", "", "b=2", ""}));
}

TEST(KeyValue, SplitsAtTheFirstWholeEquals) {
    // Literals are broken after \x81 because a hex escape would otherwise swallow a following hex
    // digit such as b. An item without a usable "=" gives an empty key and value, not the whole
    // item as key.
    const struct {
        const char* item;
        const char* key;
        const char* value;
    } cases[] = {
        {"a=b=c", "a", "b=c"},
        {"abc", "", ""},
        {"=x", "", "x"},
        {"x=", "x", ""},
        {"a%3Db=c+d", "a%3Db", "c+d"},  // nothing is decoded
        {"a=\xCC\x81"
         "b=c",
         "a=\xCC\x81"
         "b",
         "c"},  // "=" + combining accent is no separator
        {"a=\xCC\x81", "", ""},
        {"\xC3\xA9=\xE8\xA8\x82", "\xC3\xA9", "\xE8\xA8\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const KeyValue split = splitItem(c.item);
        EXPECT_EQ(split.key, c.key);
        EXPECT_EQ(split.value, c.value);
    }
}

// A table over another record than the reply's: the page message's way into a request.
constexpr Field<VeltraneParams> kMessageFields[] = {
    {"merid", &VeltraneParams::storeID},
    {"amount", &VeltraneParams::amount},
    {"card", &VeltraneParams::creditCard},
    {"amount", &VeltraneParams::orderDesc},  // never reached: the first equal key decides
};

TEST(KeyValue, FieldsAreSetByTheFirstEqualKeyAndTheLastItem) {
    VeltraneParams params;
    params.currency = "TWD";
    // The value 200 overwrites 100, while Amount differs in case and matches no row. The empty
    // item and x both split to an empty key, so they set nothing.
    readFields("merid=S1&amount=100&&Amount=7&amount=200&x&card=4111", kMessageFields, params);
    EXPECT_EQ(params.storeID, "S1");
    EXPECT_EQ(params.amount, "200");
    EXPECT_EQ(params.creditCard, "4111");
    EXPECT_TRUE(params.orderDesc.empty());
    EXPECT_EQ(params.currency, "TWD") << "a field no item names keeps its value";
}

TEST(KeyValue, TheCallersSplitterAndItemCallbackSeeEveryItemInOrder) {
    VeltraneParams params;
    std::vector<std::string> seen;
    // A splitter of the caller's own, as a client's overridden getKeyVal would be.
    const auto splitAtColon = [](std::string_view item) {
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) return KeyValue{};
        return KeyValue{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
    };
    readFields("merid:S9&amount=100&&card:4111", kMessageFields, params, splitAtColon,
               [&](const KeyValue& item) { seen.push_back(item.key + "|" + item.value); });
    // The callback also sees items that set no field: amount=100 has no colon and the next item is
    // empty, so each arrives as a bare "|".
    EXPECT_EQ(seen, (std::vector<std::string>{"merid|S9", "|", "|", "card|4111"}));
    EXPECT_EQ(params.storeID, "S9");
    EXPECT_TRUE(params.amount.empty());
    EXPECT_EQ(params.creditCard, "4111");
}

TEST(KeyValue, MaskingHidesWhatAReaderWouldReadUnderASecretKey) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"T13=4111&T03=S1", "T13=****&T03=S1"},
        // The reader finds no whole "=" here, but the digits would still be legible.
        {"T13=\xCC\x81"
         "4111",
         "T13=****"},
        {"T03=\xCC\x81"
         "&T13=4111",
         "T03=\xCC\x81"
         "&T13=****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The accent after "=" is masked along with the digits, yet under T03 it stays, as that
        // key is not masked.
        EXPECT_EQ(console::maskValues(c.text, console::kRequestSecretKeys), c.masked);
    }
}

}  // namespace
}  // namespace veltrane::internal
