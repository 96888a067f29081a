#pragma once

#include <string_view>

namespace veltrane::internal {

// The build's configuration key, as hex digits (upper case): VELTRANE_CONFIGURATION_KEY, or the key
// generated into the build directory.
std::string_view configurationKey();

}  // namespace veltrane::internal
