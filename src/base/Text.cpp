#include "base/Text.h"

#include <utf8proc.h>

#include <algorithm>

namespace veltrane::internal {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Text in which every byte is a character of its own: ASCII without "\r" (which joins a "\n").
bool isOneBytePerCharacter(std::string_view text) {
    // "a\r\nb" is four bytes but three characters, so a size or byte offset would not do for it.
    return isAscii(text) && text.find('\r') == std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t start = 0;
    std::size_t offset = 0;
    // -1 means no code point to compare with: at the start, and again after an invalid byte.
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (offset < text.size()) {
        utf8proc_int32_t codepoint = 0;
        const auto length =
            utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
        if (length <= 0) {  // an invalid byte stands alone
            // The pending character goes first to keep the order: "a", 0xFF, "b" gives three
            // views.
            if (offset > start) result.push_back(text.substr(start, offset - start));
            result.push_back(text.substr(offset, 1));
            start = ++offset;
            previous = -1;
            state = 0;
            continue;
        }
        // For "e" and a combining acute accent there is no break, so `start` stays and one
        // three-byte view results.
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            result.push_back(text.substr(start, offset - start));
            start = offset;
        }
        previous = codepoint;
        offset += static_cast<std::size_t>(length);
    }
    // No break follows the last character, so it is added here; empty text adds nothing.
    if (offset > start) result.push_back(text.substr(start, offset - start));
    return result;
}

std::size_t characterCount(std::string_view text) {
    return isOneBytePerCharacter(text) ? text.size() : characters(text).size();
}

std::optional<std::size_t> findCharacter(std::string_view text, std::string_view character) {
    if (isOneBytePerCharacter(text)) {
        // Without this, a two-byte argument could match across two characters, and an empty one
        // would match at 0.
        if (character.size() != 1) return std::nullopt;
        const std::size_t at = text.find(character);
        return at == std::string_view::npos ? std::nullopt : std::optional(at);
    }
    for (const std::string_view c : characters(text)) {
        if (c == character) return static_cast<std::size_t>(c.data() - text.data());
    }
    return std::nullopt;
}

bool isUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length <= 0) return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

bool isAscii(std::string_view text) {
    // No early exit: the loop is one the compiler can vectorize.
    unsigned char bits = 0;
    for (const char c : text) bits |= static_cast<unsigned char>(c);
    // The OR has its top bit set exactly when some byte has; empty text counts as ASCII.
    return bits < 0x80;
}

std::string utf8WithReplacement(std::string_view bytes) {
    if (isAscii(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        utf8proc_int32_t codepoint = 0;
        const auto length =
            utf8proc_iterate(data + offset, static_cast<utf8proc_ssize_t>(bytes.size() - offset), &codepoint);
        if (length <= 0) {
            // One replacement per byte skipped: a three-byte sequence cut after two bytes gives
            // two of them.
            text.append(kReplacementCharacter);
            ++offset;
        } else {
            text.append(bytes.substr(offset, static_cast<std::size_t>(length)));
            offset += static_cast<std::size_t>(length);
        }
    }
    return text;
}

}  // namespace veltrane::internal
