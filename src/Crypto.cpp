// Byte-buffer helpers and AES decryption of the merchant configuration (OpenSSL EVP).
#include <openssl/evp.h>

#include "internal/Aes.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers test for a
// negative value.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBase64AlphabetCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe(Veltrane::AESError::Kind kind, const std::string& message, int code) {
    const char* name = kind == Veltrane::AESError::Kind::KeyError  ? "KeyError"
                       : kind == Veltrane::AESError::Kind::IVError ? "IVError"
                                                                   : "CryptorError";
    return std::string(name) + "(\"" + message + "\", " + std::to_string(code) + ")";
}

}  // namespace

// Each pair of digits makes one byte: "3f" gives 3 * 16 + 15 = 63. One bad digit rejects the whole
// text, while empty text gives an empty buffer rather than nullopt.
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
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" at the very end count as padding; one anywhere else fails the alphabet check
    // below.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // EVP_DecodeBlock trims surrounding whitespace by itself, so this check is what keeps the
    // decoder strict.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64AlphabetCharacter(text[i])) return std::nullopt;
    }
    if (text.empty()) return Bytes{};
    Bytes bytes(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) return std::nullopt;
    // EVP_DecodeBlock writes three bytes for each group and counts padding as zero bytes. "QQ=="
    // therefore gives 3 bytes with padding 2, and only the first is kept.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::optional<Bytes> base64Encoded(std::string_view text) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. Four bytes of text need (4 + 2) / 3 * 4 + 1 = 9.
    Bytes encoded((text.size() + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    // The returned length leaves out the NUL, so this drops it.
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

// The base class is initialised first, so `describe` reads `message` before it is moved into
// `message_`.
Veltrane::AESError::AESError(Kind kind, std::string message, int code)
    : std::runtime_error(describe(kind, message, code)),
      kind_(kind),
      message_(std::move(message)),
      code_(code) {}

// Failures leave as AESError, with the key length or the failed stage as the code; a normal return
// holds a value.
std::optional<Bytes> Veltrane::aesECBDecrypt(const Bytes& data, const Bytes& keyData) {
    const EVP_CIPHER* cipher = internal::aesEcbCipher(keyData.size());
    if (cipher == nullptr) {
        throw AESError(AESError::Kind::KeyError, "Invalid key length", static_cast<int>(keyData.size()));
    }
    const auto fail = [](int code) {
        return AESError(AESError::Kind::CryptorError, "Decryption failed", code);
    };

    const internal::CipherContext context = internal::newCipherContext();
    if (!context || EVP_DecryptInit_ex(context.get(), cipher, nullptr, keyData.data(), nullptr) != 1) {
        throw fail(AESError::kCipherSetupFailed);
    }
    // Room for a whole extra block, as EVP asks of the output buffer.
    Bytes plaintext(data.size() + EVP_MAX_BLOCK_LENGTH);
    int updateLength = 0;
    if (EVP_DecryptUpdate(context.get(), plaintext.data(), &updateLength, data.data(),
                          static_cast<int>(data.size())) != 1) {
        throw fail(AESError::kCipherUpdateFailed);
    }
    int finalLength = 0;
    // EVP's default padding stays on, so the last block is held back until here, where its padding
    // is checked and removed. For 5 bytes of text in one 16-byte block, the update gives 0 bytes
    // and this call 5.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + updateLength, &finalLength) != 1) {
        throw fail(AESError::kCipherFinalFailed);
    }
    plaintext.resize(static_cast<std::size_t>(updateLength + finalLength));
    return plaintext;
}

}  // namespace veltrane
