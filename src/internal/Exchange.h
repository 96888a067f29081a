#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "veltrane/Veltrane.h"

namespace veltrane::internal {

// What one exchange gave: the body sendRequest returns, and why the exchange failed.
struct Exchange {
    std::optional<Bytes> body;
    // Empty unless the exchange failed: VeltraneReturnArgs::transportError.
    std::string transportError;
};

// Veltrane::sendRequest, with the reason of a failure kept for the result record. Never throws: an
// exception from the installed transport is a failure like any other.
Exchange exchange(std::string_view postData, std::string_view reqUrl);

}  // namespace veltrane::internal
