/*
 * Builds the encrypted configuration file in memory: the settings are encrypted, encoded as Base64
 * and wrapped in a one-member JSON object. Failures leave as exceptions, so a caller gets a whole
 * result or none. The key is passed in, and the lookup at the end can supply it.
 */
#include "configuration/ConfigurationCodec.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "configuration/Aes.h"
#include "configuration/ConfigurationKey.h"

namespace veltrane::internal {

Bytes aesECBEncrypt(std::string_view plaintext, const Bytes& key) {
    const EVP_CIPHER* cipher = aesEcbCipher(key.size());
    if (cipher == nullptr) throw std::invalid_argument("the key must be 16, 24 or 32 bytes");
    // OpenSSL counts in int: a longer text would be cut, not encrypted.
    if (plaintext.size() > std::size_t{INT_MAX} - EVP_MAX_BLOCK_LENGTH) {
        throw std::length_error("the text to encrypt is over 2 GiB");
    }
    const CipherContext context = newCipherContext();
    // Padding adds 1 to 16 bytes, even to text that fills its last block: 16 bytes become 32.
    Bytes ciphertext(plaintext.size() + EVP_MAX_BLOCK_LENGTH);
    int updateLength = 0;
    int finalLength = 0;
    // The context is tested first, so a null one reaches no OpenSSL call. ECB takes no IV, hence
    // the last null.
    if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(context.get(), ciphertext.data(), &updateLength,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), ciphertext.data() + updateLength, &finalLength) != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    // For 20 bytes of text the buffer has 52; update writes 16, final the padded 16, and 32
    // remain.
    ciphertext.resize(static_cast<std::size_t>(updateLength) + static_cast<std::size_t>(finalLength));
    return ciphertext;
}

std::string configurationFileText(std::string_view merchantsJson, const Bytes& key) {
    const Bytes ciphertext = aesECBEncrypt(merchantsJson, key);
    const auto payload =
        base64Encoded(std::string_view(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size()));
    if (!payload) throw std::length_error("the merchant settings are too long for a configuration file");
    return nlohmann::json{{"Payload", std::string(payload->begin(), payload->end())}}.dump(2) + "\n";
}

Bytes configurationKeyInUse() {
    auto key = findConfigurationKey();
    if (!key.bytes) throw std::runtime_error(key.problem);
    // `key` is a local copy, so its bytes can be moved out; the check above ensures they exist.
    return std::move(*key.bytes);
}

}  // namespace veltrane::internal
