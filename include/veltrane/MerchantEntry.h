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
//
// Threads: plain values; one thread at a time, as the client that holds them.
// Ownership: held by the client's `mersDict`, which the loader fills.
// Errors: none here: an operation's check answers an entry missing a setting with its A00xx code.
// Kept names: the settings' keys above (the file's own); SettingValue and MerchantEntry are the
// SDK's own.
// Example:
//     const auto& entry = client.mersDict.at("SANDBOX-TWD");
//     const auto* currency = std::get_if<std::string>(&entry.at("currency"));
using MerchantEntry = std::map<std::string, SettingValue, std::less<>>;

}  // namespace veltrane
