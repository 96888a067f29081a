#pragma once

#include <string_view>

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

// Sets the process-wide key (source 1) and returns true; returns false and changes nothing when
// `hex` is not a key. The empty text clears it. Thread-safe.
VELTRANE_EXPORT bool setConfigurationKey(std::string_view hex);

}  // namespace veltrane
