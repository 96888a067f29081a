// Byte buffers and their text forms (OpenSSL's Base64).
#include "veltrane/Bytes.h"

#include <openssl/evp.h>

#include <climits>

namespace veltrane {
namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBase64AlphabetCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<Bytes> bytesFromHexString(std::string_view hexString) {
    Bytes bytes(hexString.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigitValue(hexString[2 * i]);
        const int low = hexDigitValue(hexString[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::optional<Bytes> base64Decoded(std::string_view text) {
    // OpenSSL counts in int: a longer text would be cut, not decoded.
    if (text.size() > INT_MAX || text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return Bytes{};
    // Padding only as the last one or two characters.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (text.find('=') < text.size() - padding) return std::nullopt;
    // OpenSSL refuses every other character outside the alphabet, but first trims blanks and line
    // ends off both edges: an edge must be in the alphabet.
    if (!isBase64AlphabetCharacter(text.front()) ||
        !isBase64AlphabetCharacter(text[text.size() - 1 - padding])) {
        return std::nullopt;
    }
    Bytes bytes(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written != static_cast<int>(bytes.size())) return std::nullopt;
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::optional<Bytes> base64Encoded(std::string_view text) {
    // OpenSSL counts the encoded length in int.
    if (text.size() > std::size_t{INT_MAX} / 4 * 3) return std::nullopt;
    Bytes encoded((text.size() + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

}  // namespace veltrane
