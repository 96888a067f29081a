// One merchant's settings, as the merchant configuration file gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace veltrane {

// A merchant setting as stored in `Veltrane::mersDict`. The loader stores texts and booleans; an
// app may store any of these types, and the checks tell "present but not a text" apart.
using SettingValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
// One merchant entry: "currency", "verifyReqURL", "otherReqURL", "CVC2", "installmentList",
// "trxTokenFlag" and "isAE".
using MerchantEntry = std::map<std::string, SettingValue, std::less<>>;

}  // namespace veltrane
