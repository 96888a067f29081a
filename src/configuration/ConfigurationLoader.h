// Reading the merchant configuration file: ToolKitConf.json read, decrypted and checked whole. It
// gives data and knows no client; the gateway client applies what it gives.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/Files.h"
#include "veltrane/Bytes.h"
#include "veltrane/MerchantDictionary.h"
#include "veltrane/MerchantEntry.h"

namespace veltrane::internal {

// Why a load gave no merchant entries.
enum class LoadFailure {
    none,
    noFile,        // no regular file at the path
    notDecrypted,  // the payload did not decrypt under the key (another key's, or damaged)
    notLoaded,     // anything else: the file unreadable, not JSON, not merchant entries
};

// What a configuration file gives a fresh gateway client: the fields of the same names.
struct MerchantConfiguration {
    // The settings of the last entry read.
    std::string merid;
    std::string currency;
    std::string verifyReqURL;
    std::string otherReqURL;
    bool cvc2 = false;
    std::string installmentList;
    bool trxTokenFlag = true;
    bool isAE = false;
    // Every merchant entry, by merchant ID: shared by every copy of the configuration.
    MerchantDictionary mersDict;
    bool confError = false;
    std::string confErrorCode;
    LoadFailure failure = LoadFailure::none;
    std::string failureDetail;  // when failed: what, after the file's path ("is a FIFO, not a regular file")
};

// A decryption that failed: its description, and whether the cipher failed at the padding of the
// last block (the sign of another key, or of damage).
struct DecryptionFailure {
    std::string what;
    bool atPadding = false;
};
struct Decryption {
    std::optional<Bytes> plaintext;
    std::optional<DecryptionFailure> failure;  // set when the decryption failed
};
// Decrypts the payload's ciphertext under the key. Must not throw.
using Decrypt = std::function<Decryption(const Bytes& ciphertext, const Bytes& key)>;

struct ConfigurationLoad {
    MerchantConfiguration configuration;
    // Why loading stopped early (also where the loader prints nothing); none when every element was
    // read.
    std::optional<std::string> stopped;
};

// Loads the configuration file at `path` under `key`, exactly as Veltrane() does with the main
// bundle's ToolKitConf.json and the run-time key: the same steps, console lines and outcomes (a
// missing or unreadable file: "parse json error", then a line that says why). Never throws.
ConfigurationLoad loadConfiguration(const std::filesystem::path& path, const Bytes& key,
                                    const Decrypt& decrypt);

// Veltrane()'s load of the file at `path`: as loadConfiguration, except that no regular file there
// gives codes::kNoConfiguration and a line that says where it looked (or what is there instead of a
// file), and that a small file still
// the version last loaded this way (the same device, inode, size and modification and change times,
// and older than the file system's clock can blur) is not read again: what that load gave is given
// again, and its console lines are printed again. Never throws.
MerchantConfiguration loadBundleConfiguration(const std::filesystem::path& path, const Bytes& key,
                                              const Decrypt& decrypt);

}  // namespace veltrane::internal
