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

// exchange() of a request message made by OrganizeTrxData. One that closes with an empty check token
// (its digest failed) is not sent: the gateway could not verify it. It fails as a refused address
// does, with codes::kTransportFailed and the reason "no check token: ...".
Exchange exchangeRequest(std::string_view message, std::string_view reqUrl);

}  // namespace veltrane::internal
