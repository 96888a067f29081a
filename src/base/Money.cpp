// Amounts in minor units, read and written without floating point.
#include "veltrane/Money.h"

#include <algorithm>
#include <optional>

namespace veltrane {
namespace {

// Currencies whose amounts the gateway takes in whole units only (it refuses a TWD amount that
// does not end in "00").
bool hasNoSubunit(std::string_view currency) {
    return currency == "TWD";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isCurrencyCode(std::string_view code) {
    return code.size() == 3 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Digits as a number of at most kMaxMinorUnits; none for an empty text, another character or more.
std::optional<std::int64_t> digitsValue(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        if (value > (Money::kMaxMinorUnits - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

Result<Money> Money::parse(std::string_view text) {
    const auto refused = [](std::string why) { return Refusal{ResultCode::invalidArgument, std::move(why)}; };
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return refused("an amount is digits, one space and a currency code");
    const std::string_view number = text.substr(0, space);
    const std::string_view currency = text.substr(space + 1);
    if (!isCurrencyCode(currency)) return refused("the currency code is not three capital letters");

    const auto point = number.find('.');
    const std::string_view units = number.substr(0, point);
    std::string_view decimals =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    if (point != std::string_view::npos && (decimals.empty() || decimals.size() > 2))
        return refused("an amount has one or two decimals after its point");
    if (!decimals.empty() && hasNoSubunit(currency) &&
        decimals.find_first_not_of('0') != std::string_view::npos)
        return refused(std::string(currency) + " has no subunit: its amounts are whole");

    std::string minor(units);
    minor.append(decimals).append(2 - decimals.size(), '0');
    const auto value = digitsValue(minor);
    if (!value || !digitsValue(units))
        return refused("the amount is not digits, or is over " +
                       Money{kMaxMinorUnits, std::string(currency)}.format());
    return Money{*value, std::string(currency)};
}

Result<Money> Money::fromAmountField(std::string_view amount, std::string currency) {
    const auto value = digitsValue(amount);
    if (!value) return Refusal{ResultCode::invalidArgument, "a request's amount is digits, at most 15"};
    return Money{*value, std::move(currency)};
}

std::string Money::format() const {
    // Unsigned, so that even the most negative value has a magnitude.
    const auto magnitude =
        minorUnits < 0 ? 0 - static_cast<std::uint64_t>(minorUnits) : static_cast<std::uint64_t>(minorUnits);
    std::string text = minorUnits < 0 ? "-" : "";
    text += std::to_string(magnitude / 100);
    const std::uint64_t cents = magnitude % 100;
    if (!hasNoSubunit(currency) || cents != 0) {
        text += '.';
        text += static_cast<char>('0' + cents / 10);
        text += static_cast<char>('0' + cents % 10);
    }
    return text + " " + currency;
}

std::string Money::amountField() const {
    return std::to_string(minorUnits);
}

}  // namespace veltrane
