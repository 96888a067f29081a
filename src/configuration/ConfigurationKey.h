#pragma once

#include <string_view>

namespace veltrane::internal {

// The build's configuration key, as hex digits (upper case): the one configure chose
// (VELTRANE_CONFIGURATION_KEY, VELTRANE_CONFIGURATION_KEY_FILE or the user's key file).
std::string_view configurationKey();

}  // namespace veltrane::internal
