#include "base/Hex.h"

#include <string_view>

namespace veltrane::internal {

std::string hexString(std::span<const unsigned char> bytes, HexLetters letters) {
    const std::string_view digits = letters == HexLetters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace veltrane::internal
