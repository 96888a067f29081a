#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrane/Veltrane.h"
#include "veltrane/http/Transport.h"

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

// What a transport's `result` gives the caller, with exchange()'s console lines: the half of
// exchange() after the transport has answered.
Exchange received(const http::Result& result);

// The failure of a request message that must not be sent (below); none when it may be.
std::optional<Exchange> refusedBeforeSending(std::string_view message);

// exchange() of a request message made by OrganizeTrxData. One that closes with an empty check token
// (its digest failed) is not sent: the gateway could not verify it. It fails as a refused address
// does, with codes::kTransportFailed and the reason "no check token: ...".
Exchange exchangeRequest(std::string_view message, std::string_view reqUrl);

// exchangeRequest() through `transport`'s non-blocking form, answering to `cancellation` (none:
// nothing): returns at once, and `done` gets what exchangeRequest would have returned, once, on
// the exchange engine's I/O thread (on the calling thread for a message that is not sent). `done`
// must neither block nor throw.
void startExchangeRequest(std::string message, std::string reqUrl,
                          std::shared_ptr<const http::CurlTransport> transport,
                          std::shared_ptr<const http::Cancellation> cancellation,
                          std::function<void(const Exchange&)> done);

// The operations split around their one exchange, so that the blocking forms and the non-blocking
// ones share all but the exchange itself.
struct OperationRequest {
    // The operation's record; whole already when nothing is to be sent.
    std::shared_ptr<VeltraneReturnArgs> result;
    bool sends = false;
    std::string message;  // the request message to post to `url` when it sends
    std::string url;
};
// The steps before the exchange, with their console lines: the checks and the request message.
OperationRequest beginQuery(Veltrane& client, VeltraneParams& veltraneParams);
OperationRequest beginReversal(Veltrane& client, VeltraneParams& veltraneParams);
OperationRequest beginAuthorization(Veltrane& client, VeltraneParams& veltraneParams);
// The token payment's: its own checks (a refusal sends nothing), then the authorization's.
OperationRequest beginTokenPayment(Veltrane& client, VeltraneParams& veltraneParams);
// The token payment's own checks, with its first console line: the refusal, or none.
std::shared_ptr<VeltraneReturnArgs> refusedTokenPayment(const VeltraneParams& veltraneParams);

// The steps after it: `reply` read into `result`, with the console lines of the reply.
void finishStatus(Veltrane& client, const Exchange& reply, VeltraneReturnArgs& result);
void finishAuthorization(Veltrane& client, const Exchange& reply, VeltraneReturnArgs& result);
// After an authorization that timed out (codes::kTimedOut): the gateway may have authorized the
// order, so it is queried and reversed if so (codes::kReversedAfterTimeout). Blocks for those
// exchanges and answers to no cancellation; does nothing for any other code.
void recoverTimedOutAuthorization(Veltrane& client, VeltraneParams& veltraneParams,
                                  VeltraneReturnArgs& result);

}  // namespace veltrane::internal
