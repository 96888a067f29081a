#pragma once

#include <span>
#include <string>

#include "veltrane/export.h"

namespace veltrane::internal {

enum class HexLetters { lower, upper };

// Two hex digits per byte, in order; the reading side is bytesFromHexString (<veltrane/Bytes.h>).
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT std::string hexString(std::span<const unsigned char> bytes,
                                      HexLetters letters = HexLetters::lower);

}  // namespace veltrane::internal
