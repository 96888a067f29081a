#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Form.h"

namespace veltrane::sandbox {

// The check-token text of a request message up to its timestamp: the 18 pieces with the decoded
// values, T05 given, T10 always "0" and E62 always empty.
std::string checkTokenPrefix(const Fields& fields, std::string_view t05);
// The same for each T05 of `t05s`, a T05 given twice made once.
std::vector<std::string> checkTokenPrefixes(const Fields& fields,
                                            std::initializer_list<std::string_view> t05s);

// The 14-digit local timestamp (yyyyMMddHHmmss) of a moment.
std::string localTimestamp(std::chrono::system_clock::time_point moment);

// True when `token` (40 lower-case hex digits) is the SHA-1 of one of `prefixes` followed by the
// local timestamp of a second from `window` before `now` up to a few seconds after it. Seconds are
// tried nearest to `now` first and the search stops at the first match; each prefix is hashed once
// and each second costs its 14 digits. The zone offset is looked up at the two ends of the window,
// and for each second only when a change of offset (daylight saving) falls inside it.
bool checkTokenMatches(std::string_view token, const std::vector<std::string>& prefixes,
                       std::chrono::system_clock::time_point now, std::chrono::seconds window);

}  // namespace veltrane::sandbox
