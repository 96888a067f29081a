// Sending a request message: one POST through the installed transport, its failures folded into
// the synthetic reply bodies.
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

// How a timeout's code reads in the console: the number callers have always seen for it.
constexpr std::string_view kTimedOutCodeLine = "-1001";

// A reply that carries only `code`, read by the callers like any gateway reply.
Bytes syntheticReply(std::string_view code) {
    const std::string body = "retCode=" + std::string(code);
    return Bytes(body.begin(), body.end());
}

}  // namespace

std::optional<Bytes> Veltrane::sendRequest(std::string_view postData, std::string_view reqUrl) {
    const http::Result result =
        http::installedTransport()->post(reqUrl, postData, "application/x-www-form-urlencoded");
    switch (result.failure) {
        case http::Failure::TimedOut:
            console::print(kTimedOutCodeLine);
            console::print("error => ", result.errorDescription);
            return syntheticReply(codes::kTimedOut);
        case http::Failure::Other:
            console::print(std::to_string(result.errorCode));
            console::print("error => ", result.errorDescription);
            return syntheticReply(codes::kTransportFailed);
        case http::Failure::None:
            break;
    }
    if (result.body) console::print("data =" + std::to_string(result.body->size()) + " bytes");
    console::print("url = ", result.url);
    console::print("response = ", "HTTP " + std::to_string(result.status) +
                                      (result.contentType.empty() ? "" : ", " + result.contentType));
    console::print("response code = ", std::to_string(result.status));
    return result.body;
}

}  // namespace veltrane
