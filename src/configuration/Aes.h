#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "veltrane/export.h"

// What decrypting and encrypting the merchant configuration share: the cipher for a key, and an
// OpenSSL context that frees itself.
namespace veltrane::internal {

// AES in ECB mode for a 16, 24 or 32-byte key; none for any other length, or when OpenSSL has no
// such cipher.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT const EVP_CIPHER* aesEcbCipher(std::size_t keyLength);

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// A new context; null when OpenSSL cannot allocate one.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT CipherContext newCipherContext();

}  // namespace veltrane::internal
