// Byte buffers and their text forms.
//
// Threads: plain functions of their input.
// Ownership: every result is a new buffer of the caller's.
// Errors: decoders answer none instead of failing; nothing throws.
// Kept names: base64Decoded, base64Encoded; Bytes and bytesFromHexString are the SDK's own.
// Example:
//     const auto key = veltrane::bytesFromHexString(hex);  // none unless hex digits
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrane/export.h"

namespace veltrane {

using Bytes = std::vector<std::uint8_t>;

// The bytes of pairs of hex digits (either case); a trailing odd digit is ignored.
VELTRANE_EXPORT std::optional<Bytes> bytesFromHexString(std::string_view hexString);
// Strict Base64: standard alphabet, padded to a multiple of four, nothing else (no line breaks);
// none for a text over INT_MAX bytes.
VELTRANE_EXPORT std::optional<Bytes> base64Decoded(std::string_view text);
// The Base64 text (standard alphabet, padded) of the text's bytes, as bytes; none when that would
// be over INT_MAX bytes (a text over about 1.5 GiB).
VELTRANE_EXPORT std::optional<Bytes> base64Encoded(std::string_view text);

}  // namespace veltrane
