#include "configuration/Aes.h"

namespace veltrane::internal {

// Each fetched once, on first use: an implicit fetch on every use costs more than decrypting a small
// file.
const EVP_CIPHER* aesEcbCipher(std::size_t keyLength) {
    switch (keyLength) {
        case 16: {
            static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
            return cipher;
        }
        case 24: {
            static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
            return cipher;
        }
        case 32: {
            static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
            return cipher;
        }
        default:
            return nullptr;
    }
}

CipherContext newCipherContext() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

}  // namespace veltrane::internal
