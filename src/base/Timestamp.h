#pragma once

#include <chrono>
#include <string>

namespace veltrane::internal {

// `when` as yyyyMMddHHmmss in the local time zone: Gregorian, 24-hour clock, ASCII digits. The
// check token ends with it.
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace veltrane::internal
