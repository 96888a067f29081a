#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/export.h"

// Text as users count it: user-perceived characters (extended grapheme clusters), through utf8proc.
namespace veltrane::internal {

// The characters of UTF-8 `text`, in order, as views into it. An invalid byte is a character of
// its own.
std::vector<std::string_view> characters(std::string_view text);

std::size_t characterCount(std::string_view text);

// The byte offset of the first character of `text` that equals `character` as a whole (so "=" does
// not match "=" joined with a combining accent), or none.
std::optional<std::size_t> findCharacter(std::string_view text, std::string_view character);

// Whether `text` is valid UTF-8 as it stands.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT bool isUtf8(std::string_view text);

// Whether every byte of `text` is ASCII (and so the text UTF-8 as it stands).
bool isAscii(std::string_view text);

// `bytes` read as UTF-8: every invalid sequence becomes U+FFFD, the replacement character.
std::string utf8WithReplacement(std::string_view bytes);

}  // namespace veltrane::internal
