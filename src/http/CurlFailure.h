#pragma once

#include <optional>
#include <string>

#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// The failure that a libcurl result code (CURLcode) stands for; None for CURLE_OK. A scheme that a
// redirect led to is refused with the code of an unsupported scheme: the transport tells that case
// apart itself.
http::Failure failureOfCurlCode(int code);

// Why no socket can be made now, when that is for lack of file descriptors; none otherwise. Asked
// when libcurl could not connect: it says the same of a socket it could not make as of a refusal.
std::optional<std::string> socketShortage();

}  // namespace veltrane::internal
