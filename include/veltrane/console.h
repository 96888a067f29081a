#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "veltrane/export.h"

// The one sink for the SDK's diagnostic console lines. Default: each line to stderr, in one write.
//
// Threads: thread-safe: lines from different threads never interleave, and the sink is called for
// one line at a time. The non-blocking operations print from the SDK's own threads, so a sink may
// be called on any thread.
// Ownership: the sink and the level are the process's; setSink and setLevel return the previous.
// Errors: none; a line over kMaxLineBytes is cut, and a card number, expiry, security code, token
// or check token is never printed in clear.
// Kept names: none; the lines' texts ("post data =>" ...) are the system's, these names the SDK's.
// Example (docs/integration.md):
//     veltrane::console::setLevel(veltrane::console::Level::off);
namespace veltrane::console {

// Which lines are printed. `info` (the default) prints the lines the operations have always
// printed; `debug` adds the SDK's own extra diagnostics; `warn` prints only what went wrong and needs
// a person (a release build's level); `off` prints nothing. The environment variable
// VELTRANE_CONSOLE ("off", "warn", "info" or "debug") chooses the level the process starts with;
// setLevel() overrides it. From quiet to loud: off, warn, info, debug (`warn` comes last in the
// enumeration so that the values of the others stay those of earlier builds).
enum class Level { off, info, debug, warn };

// Sets the level for the whole process and returns the previous one.
VELTRANE_EXPORT Level setLevel(Level level);
VELTRANE_EXPORT Level level();
// Whether a line of `lineLevel` is printed at the current level.
VELTRANE_EXPORT bool enabled(Level lineLevel);

using Sink = std::function<void(std::string_view line)>;

// Replaces the sink for the whole process; an empty function restores the default (stderr).
// Returns the previous sink (empty when it was the default).
VELTRANE_EXPORT Sink setSink(Sink sink);

// The longest line a sink is handed: a longer one is cut (at a character boundary) and ends in a
// note of how many bytes were left out, so that outside text (a reply, a request) cannot flood it.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Prints one line at `info`.
VELTRANE_EXPORT void print(std::string_view line);
// Prints a label and a value as two items joined by one space ("post data => " + " " + value).
VELTRANE_EXPORT void print(std::string_view label, std::string_view value);
// The same at `debug`.
VELTRANE_EXPORT void debug(std::string_view line);
VELTRANE_EXPORT void debug(std::string_view label, std::string_view value);
// The same at `warn`: something went wrong that a person must mend.
VELTRANE_EXPORT void warn(std::string_view line);
VELTRANE_EXPORT void warn(std::string_view label, std::string_view value);

// The keys whose values are never printed in clear: the request message's card number, expiry,
// security code, transaction token and check token (a digest of the card data), and the reply's
// transaction token, expiry and check token.
inline constexpr std::array<std::string_view, 5> kRequestSecretKeys = {"T13", "T14", "E01", "T16",
                                                                       "checktoken"};
inline constexpr std::array<std::string_view, 3> kReplySecretKeys = {"R34", "R35", "checktoken"};
// The same for the payment page: the keys of its data messages and return-page results, and the
// check token that the gateway's addresses carry.
inline constexpr std::array<std::string_view, 7> kPageSecretKeys = {
    "card", "expiration", "cvc", "trxtoken", "R34", "R35", "checktoken"};

// The text shown in place of a secret value; empty values stay empty.
inline constexpr std::string_view kMask = "****";

// Returns `text` (items "key=value" joined by "&") with the value of every item whose key is one of
// `keys` replaced by kMask. Items are split at every "&" as replies are read; the key is what stands
// before the item's first "=", so every value that a reader takes for one of `keys` is masked. A key
// right after a "?" counts too, so an address carrying "?checktoken=..." is masked wherever it
// stands, the rest of its item included.
VELTRANE_EXPORT std::string maskValues(std::string_view text, std::span<const std::string_view> keys);
inline std::string maskValues(std::string_view text, std::initializer_list<std::string_view> keys) {
    return maskValues(text, std::span(keys.begin(), keys.size()));
}

// Prints `label` and maskValues(`text`, `keys`) at `lineLevel`. Nothing is masked when the line is
// not printed, and only as much of `text` as a line can show is looked at.
VELTRANE_EXPORT void printMasked(Level lineLevel, std::string_view label, std::string_view text,
                                 std::span<const std::string_view> keys);

}  // namespace veltrane::console
