/*
 * Picks the AES-ECB cipher that fits a key's length in bytes, null for other lengths, and makes
 * cipher contexts that free themselves.
 */
#include "internal/Aes.h"

namespace veltrane::internal {

const EVP_CIPHER* aesEcbCipher(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

CipherContext newCipherContext() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

}  // namespace veltrane::internal
