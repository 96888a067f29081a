#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// The one sink for the SDK's diagnostic console lines. Default: each line to stderr.
// Thread-safe: lines from different threads never interleave, and the sink is called for one line
// at a time.
namespace veltrane::console {

using Sink = std::function<void(std::string_view line)>;

// Replaces the sink for the whole process; an empty function restores the default (stderr).
// Returns the previous sink (empty when it was the default).
Sink setSink(Sink sink);

// Prints one line.
void print(std::string_view line);
// Prints a label and a value as two items joined by one space ("post data => " + " " + value).
void print(std::string_view label, std::string_view value);

// The values of the card number, expiry, security code and transaction token keys of the request
// message: what "post data => " lines mask.
inline constexpr std::array<std::string_view, 4> kRequestSecretKeys = {"T13", "T14", "E01", "T16"};
// The values of the transaction token and expiry keys of a gateway reply: what "responseString => "
// and "val => " lines mask.
inline constexpr std::array<std::string_view, 2> kReplySecretKeys = {"R34", "R35"};

// The text shown in place of a secret value; empty values stay empty.
inline constexpr std::string_view kMask = "****";

// Returns `text` (items "key=value" joined by "&") with the value of every item whose key is one of
// `keys` replaced by kMask. Items are split at every "&" as replies are read; the key is what stands
// before the item's first "=", so every value that a reader takes for one of `keys` is masked.
std::string maskValues(std::string_view text, std::span<const std::string_view> keys);
inline std::string maskValues(std::string_view text, std::initializer_list<std::string_view> keys) {
    return maskValues(text, std::span(keys.begin(), keys.size()));
}

}  // namespace veltrane::console
