/*
 * Produces the text of an encrypted configuration file: the merchants' JSON is encrypted with AES
 * in ECB mode, the ciphertext is written as Base64, and that becomes the "Payload" member the
 * loader reads.
 */
#include "internal/ConfigurationCodec.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/ConfigurationKey.h"

namespace veltrane::internal {

Bytes aesECBEncrypt(std::string_view plaintext, const Bytes& key) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                               : key.size() == 32 ? EVP_aes_256_ecb()
                                                  : nullptr;
    if (cipher == nullptr) throw std::invalid_argument("the key must be 16, 24 or 32 bytes");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes: 20 bytes of plaintext give 16 from the update and 16 from the
    // final call, while 32 give 32 and 16. The extra room holds this, and the resize below cuts to
    // what was written.
    Bytes ciphertext(plaintext.size() + EVP_MAX_BLOCK_LENGTH);
    int updateLength = 0;
    int finalLength = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(context.get(), ciphertext.data(), &updateLength,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), ciphertext.data() + updateLength, &finalLength) != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    ciphertext.resize(static_cast<std::size_t>(updateLength + finalLength));
    return ciphertext;
}

std::string configurationFileText(std::string_view merchantsJson, const Bytes& key) {
    const Bytes ciphertext = aesECBEncrypt(merchantsJson, key);
    // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock
    // appends: 32 bytes need 34 / 3 * 4 + 1 = 45, of which its result counts 44, so the resize
    // drops the NUL.
    std::string payload((ciphertext.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(payload.data()), ciphertext.data(),
                                        static_cast<int>(ciphertext.size()));
    payload.resize(static_cast<std::size_t>(written));
    return nlohmann::json{{"Payload", payload}}.dump(2) + "\n";
}

Bytes buildConfigurationKey() { return *bytesFromHexString(configurationKey()); }

}  // namespace veltrane::internal
