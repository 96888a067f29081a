#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veltrane/Result.h"
#include "veltrane/export.h"

namespace veltrane {

// An amount of money in minor units (hundredths of the currency's unit, as the gateway takes a
// request's `amount`) with its ISO 4217 currency code. Integers only: no amount ever passes through
// a floating-point number. The request's fields stay texts: `amountField()` gives the one to set.
//
//   const auto price = veltrane::Money::parse("15.00 USD");  // 1500 minor units of USD
//   order.amount = price->amountField();                     // "1500"
//   price->format();                                         // "15.00 USD"
//
// TWD has no subunit at the gateway (its amounts end in "00"): "15 TWD" is 1500 minor units, shown
// as "15 TWD"; a fraction of a TWD is refused.
//
// Threads: a plain value; safe to copy between threads.
// Ownership: a value.
// Errors: parse and fromAmountField answer a Result, refused with ResultCode::invalidArgument and
// a message saying what is wrong; nothing throws.
// Kept names: none; Money is the SDK's own (its `amountField()` fills the kept `amount`).
// Example (docs/integration.md):
//     const auto price = veltrane::Money::parse("15 TWD");
//     order.amount = price->amountField();  // "1500": minor units
struct VELTRANE_EXPORT Money {
    std::int64_t minorUnits = 0;
    std::string currency;

    // The largest amount taken: 15 digits, far beyond any card payment, and exact in every step.
    static constexpr std::int64_t kMaxMinorUnits = 999'999'999'999'999;

    // "15.00 USD", "15.5 USD", "15 TWD", "0.99 USD": digits, at most two decimals, one space, a code
    // of three capital letters. None for anything else: a sign, separators, a third decimal, a
    // fraction of a currency without subunit, an amount over kMaxMinorUnits. Refused with
    // ResultCode::invalidArgument and a message saying which.
    [[nodiscard]] static Result<Money> parse(std::string_view text);
    // A request's `amount` (digits, in hundredths) and its currency; refused (invalidArgument) when
    // `amount` is not digits or over kMaxMinorUnits.
    [[nodiscard]] static Result<Money> fromAmountField(std::string_view amount, std::string currency);

    // "15.00 USD"; "15 TWD" for a currency without subunit (a fraction of it, which parse() never
    // makes, is shown with its decimals).
    [[nodiscard]] std::string format() const;
    // The request's `amount`: the minor units as decimal digits ("1500").
    [[nodiscard]] std::string amountField() const;

    friend bool operator==(const Money&, const Money&) = default;
};

}  // namespace veltrane
