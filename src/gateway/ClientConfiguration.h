// The merchant configuration onto a gateway client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "configuration/ConfigurationLoader.h"
#include "veltrane/Veltrane.h"
#include "veltrane/export.h"

namespace veltrane::internal {

// Decrypts with `client.aesECBDecrypt`, an override included; its AESError becomes the failure.
Decrypt decryptWith(Veltrane& client);

// `configuration` into the client's fields of the same names.
void applyConfiguration(Veltrane& client, MerchantConfiguration configuration);

// Loads the file at `path` under `key` into the fresh `client`, decrypting with its aesECBDecrypt:
// the tools' and the tests' load. Returns why loading stopped early, or none. Never throws.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT std::optional<std::string> loadConfiguration(Veltrane& client,
                                                             const std::filesystem::path& path,
                                                             const Bytes& key);

}  // namespace veltrane::internal
