/*
 * Joins the configuration loader, which knows no client, to a gateway client. The client lends its
 * decryption to the loader through decryptWith(), and the finished configuration is then moved
 * into its fields by applyConfiguration().
 */
#include "gateway/ClientConfiguration.h"

#include <utility>

namespace veltrane::internal {

Decrypt decryptWith(Veltrane& client) {
    // Holds the client by reference, so the client must outlive the returned function.
    return [&client](const Bytes& ciphertext, const Bytes& key) {
        Decryption decryption;
        try {
            decryption.plaintext = client.aesECBDecrypt(ciphertext, key);
        } catch (const Veltrane::AESError& error) {
            // atPadding is set only for a cipher failure at the final step; a bad key length or a
            // failed setup leaves it false.
            decryption.failure =
                DecryptionFailure{error.what(), error.kind() == Veltrane::AESError::Kind::CryptorError &&
                                                    error.code() == Veltrane::AESError::kCipherFinalFailed};
        }
        return decryption;
    };
}

void applyConfiguration(Veltrane& client, MerchantConfiguration configuration) {
    client.merid = std::move(configuration.merid);
    client.currency = std::move(configuration.currency);
    client.verifyReqURL = std::move(configuration.verifyReqURL);
    client.otherReqURL = std::move(configuration.otherReqURL);
    client.cvc2 = configuration.cvc2;
    client.installmentList = std::move(configuration.installmentList);
    client.trxTokenFlag = configuration.trxTokenFlag;
    client.isAE = configuration.isAE;
    client.mersDict = std::move(configuration.mersDict);
    client.confError = configuration.confError;
    client.confErrorCode = std::move(configuration.confErrorCode);
}

std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key) {
    auto load = loadConfiguration(path, key, decryptWith(client));
    // Applied even when loading stopped early, so that confError and confErrorCode reach the
    // client too.
    applyConfiguration(client, std::move(load.configuration));
    return load.stopped;
}

}  // namespace veltrane::internal
