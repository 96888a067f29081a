// Sending a request message: one POST through the installed transport, its failures folded into
// the synthetic reply bodies.
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

constexpr std::string_view kTimedOutBody = "retCode=TO";
constexpr std::string_view kFailedBody = "retCode=04";
// How a timeout's code reads in the console: the number callers have always seen for it.
constexpr std::string_view kTimedOutCodeLine = "-1001";

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

std::optional<Bytes> Veltrane::sendRequest(std::string_view postData, std::string_view reqUrl) {
    const http::Result result =
        http::installedTransport()->post(reqUrl, postData, "application/x-www-form-urlencoded");
    switch (result.failure) {
        case http::Failure::TimedOut:
            console::print(kTimedOutCodeLine);
            console::print("error => ", result.errorDescription);
            return bytesOf(kTimedOutBody);
        case http::Failure::Other:
            console::print(std::to_string(result.errorCode));
            console::print("error => ", result.errorDescription);
            return bytesOf(kFailedBody);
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
