#include <gtest/gtest.h>

#include <limits>

#include "veltrane/Money.h"

namespace veltrane {
namespace {

TEST(Money, ParsesAmountsWithTheirCurrency) {
    const struct {
        const char* text;
        std::optional<std::int64_t> minorUnits;  // none: refused
        const char* formatted = "";
    } cases[] = {
        {"15.00 USD", 1500, "15.00 USD"},
        {"15.5 USD", 1550, "15.50 USD"},
        {"0.99 USD", 99, "0.99 USD"},
        {"15 USD", 1500, "15.00 USD"},
        {"15 TWD", 1500, "15 TWD"},
        {"15.00 TWD", 1500, "15 TWD"},
        {"007 TWD", 700, "7 TWD"},
        {"9999999999999.99 USD", Money::kMaxMinorUnits, "9999999999999.99 USD"},
        {"15.50 TWD", std::nullopt},  // TWD has no subunit at the gateway
        {"15.005 USD", std::nullopt},
        {"15. USD", std::nullopt},
        {".5 USD", std::nullopt},
        {"-15 USD", std::nullopt},
        {"+15 USD", std::nullopt},
        {"1,500 USD", std::nullopt},
        {"1e3 USD", std::nullopt},
        {"15 usd", std::nullopt},
        {"15 US", std::nullopt},
        {"15USD", std::nullopt},
        {"15  USD", std::nullopt},
        {"15 USD ", std::nullopt},
        {"USD", std::nullopt},
        {"", std::nullopt},
        {"10000000000000.00 USD", std::nullopt},  // over the largest amount
        {"99999999999999999999 USD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto money = Money::parse(c.text);
        ASSERT_EQ(money.has_value(), c.minorUnits.has_value());
        if (!money) {
            EXPECT_EQ(money.code(), ResultCode::invalidArgument);
            EXPECT_FALSE(money.message().empty());
            continue;
        }
        EXPECT_EQ(money.code(), ResultCode::ok);
        EXPECT_EQ(money->minorUnits, *c.minorUnits);
        EXPECT_EQ(money->format(), c.formatted);
        EXPECT_EQ(Money::parse(money->format()), money);
    }
}

TEST(Money, TheRequestsAmountFieldBothWays) {
    EXPECT_EQ(Money::parse("15 TWD")->amountField(), "1500");
    EXPECT_EQ(Money::parse("0.07 USD")->amountField(), "7");
    EXPECT_EQ(Money::fromAmountField("1500", "TWD"), (Money{1500, "TWD"}));
    // The last text is one above the largest amount, 999999999999999.
    for (const char* amount : {"", "15.00", "-1", " 1", "1000000000000000"}) {
        SCOPED_TRACE(amount);
        EXPECT_FALSE(Money::fromAmountField(amount, "USD"));
    }
    // The smallest 64-bit value has no positive counterpart, so formatting that simply negated it
    // would overflow.
    EXPECT_EQ((Money{std::numeric_limits<std::int64_t>::min(), "USD"}).format(), "-92233720368547758.08 USD");
}

}  // namespace
}  // namespace veltrane
