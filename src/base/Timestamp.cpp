/*
 * Formats a time point through the C library's local calendar conversion.
 */
#include "base/Timestamp.h"

#include <array>
#include <ctime>

namespace veltrane::internal {

std::string localTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Fourteen digits and the terminator take 15 bytes; a result that did not fit would give an
    // empty string.
    std::array<char, 16> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d%H%M%S", &local);
    return std::string(text.data(), length);
}

}  // namespace veltrane::internal
