#pragma once

#include <span>
#include <string>

namespace veltrane::internal {

enum class HexLetters { lower, upper };

// Two hex digits per byte, in order; the reading side is bytesFromHexString (<veltrane/Bytes.h>).
std::string hexString(std::span<const unsigned char> bytes, HexLetters letters = HexLetters::lower);

}  // namespace veltrane::internal
