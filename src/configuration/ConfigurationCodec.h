#pragma once

#include <string>
#include <string_view>

#include "veltrane/Bytes.h"

// The writing side of the merchant configuration file, for the tools and the tests; the SDK itself
// only decrypts.
namespace veltrane::internal {

// AES-ECB with PKCS#7 padding under a 16, 24 or 32-byte key. Throws std::invalid_argument for any
// other key length, std::length_error for a text over 2 GiB.
Bytes aesECBEncrypt(std::string_view plaintext, const Bytes& key);

// The text of a ToolKitConf.json: {"Payload": Base64 of the encrypted `merchantsJson`}. Throws as
// aesECBEncrypt does, and std::length_error when the Base64 would be over 2 GiB.
std::string configurationFileText(std::string_view merchantsJson, const Bytes& key);

// The configuration key the SDK would decrypt with now (findConfigurationKey). Throws
// std::runtime_error saying why when there is none.
Bytes configurationKeyInUse();

}  // namespace veltrane::internal
