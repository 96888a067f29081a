// AES decryption of the merchant configuration (OpenSSL EVP).
#include <openssl/evp.h>

#include <climits>

#include "configuration/Aes.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

// Builds the what() text: a 15-byte key gives KeyError("Invalid key length", 15).
std::string describe(Veltrane::AESError::Kind kind, const std::string& message, int code) {
    const char* name = kind == Veltrane::AESError::Kind::KeyError  ? "KeyError"
                       : kind == Veltrane::AESError::Kind::IVError ? "IVError"
                                                                   : "CryptorError";
    return std::string(name) + "(\"" + message + "\", " + std::to_string(code) + ")";
}

}  // namespace

// The base class is initialized first, so describe() reads the message before it is moved into
// message_.
Veltrane::AESError::AESError(Kind kind, std::string message, int code)
    : std::runtime_error(describe(kind, message, code)),
      kind_(kind),
      message_(std::move(message)),
      code_(code) {}

std::optional<Bytes> Veltrane::aesECBDecrypt(const Bytes& data, const Bytes& keyData) {
    const std::size_t keyLength = keyData.size();
    // The three AES key sizes, in bytes; for any other, the error's code carries the length that
    // was given.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        throw AESError(AESError::Kind::KeyError, "Invalid key length", static_cast<int>(keyLength));
    }
    const EVP_CIPHER* cipher = internal::aesEcbCipher(keyLength);
    const auto fail = [](int code) {
        return AESError(AESError::Kind::CryptorError, "Decryption failed", code);
    };

    const internal::CipherContext context = internal::newCipherContext();
    // A null cipher or context is caught before the init call uses it. ECB takes no IV, hence the
    // null argument.
    if (cipher == nullptr || !context ||
        EVP_DecryptInit_ex2(context.get(), cipher, keyData.data(), nullptr, nullptr) != 1) {
        throw fail(AESError::kCipherSetupFailed);
    }
    // Room for a whole extra block, as EVP asks of the output buffer.
    Bytes plaintext(data.size() + EVP_MAX_BLOCK_LENGTH);
    int updateLength = 0;
    // OpenSSL counts in int: a longer input would be cut, not decrypted.
    if (data.size() > INT_MAX) throw fail(AESError::kCipherUpdateFailed);
    if (EVP_DecryptUpdate(context.get(), plaintext.data(), &updateLength, data.data(),
                          static_cast<int>(data.size())) != 1) {
        throw fail(AESError::kCipherUpdateFailed);
    }
    int finalLength = 0;
    // Checks the padding and writes the last block, which the update step held back. It also fails
    // when the input is empty or not a multiple of 16 bytes.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + updateLength, &finalLength) != 1) {
        throw fail(AESError::kCipherFinalFailed);
    }
    // Cuts the buffer to what was written: 32 bytes in, with 5 real bytes in the last block, give
    // 16 + 5 = 21.
    plaintext.resize(static_cast<std::size_t>(updateLength) + static_cast<std::size_t>(finalLength));
    return plaintext;
}

}  // namespace veltrane
