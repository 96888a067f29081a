#pragma once

#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// The failure that a libcurl result code (CURLcode) stands for; None for CURLE_OK. A scheme that a
// redirect led to is refused with the code of an unsupported scheme: the transport tells that case
// apart itself.
http::Failure failureOfCurlCode(int code);

}  // namespace veltrane::internal
