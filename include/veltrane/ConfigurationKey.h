#pragma once

#include <string_view>

#include "veltrane/Result.h"
#include "veltrane/export.h"

namespace veltrane {

// The key that decrypts ToolKitConf.json is found each time the SDK reads the file, in this order:
//   1. the key set here, for the whole process;
//   2. the file named by the environment variable VELTRANE_CONFIGURATION_KEY_FILE;
//   3. the environment variable VELTRANE_CONFIGURATION_KEY (the hex digits themselves);
//   4. the user's key file, $XDG_CONFIG_HOME/veltrane/configuration-key (else
//      ~/.config/veltrane/configuration-key), which `veltrane-conf encrypt` makes once, random;
//   5. a key compiled into the build, only when its configure was given one.
// A key is 32, 48 or 64 hex digits (AES-128, -192, -256); a key file holds them, white space around
// them allowed, and is refused when its group or others may read or write it. A source that is
// set but unusable stops the search: the file is not read, and the console says why. The console
// says which source gave the key, never the key.
//
// Threads: setConfigurationKey is thread-safe; the search runs wherever the file is read.
// Ownership: the set key is the process's, kept in memory only.
// Errors: a refused key is a Result with ResultCode::invalidArgument. Without a usable key the
// configuration fails to decrypt: the client loads no merchants, and the console says why.
// Kept names: none; the key's names are the SDK's own.
// Example (docs/integration.md):
//     if (!veltrane::setConfigurationKey(hex)) ...  // not 32, 48 or 64 hex digits

// Sets the process-wide key (source 1); refused (ResultCode::invalidArgument), changing nothing,
// when `hex` is not a key. The empty text clears it. Thread-safe. `if (!setConfigurationKey(hex))`
// reads "refused", as when it returned a bool.
VELTRANE_EXPORT Result<> setConfigurationKey(std::string_view hex);

}  // namespace veltrane
