// Sending a request message: one POST through the installed transport, its failures folded into
// the synthetic reply bodies.
#include <exception>

#include "gateway/Exchange.h"
#include "http/ExchangeEngine.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

// How a timeout's code reads in the console: the number callers have always seen for it.
constexpr std::string_view kTimedOutCodeLine = "-1001";
// How a request message closes when its check token is empty.
constexpr std::string_view kEmptyCheckToken = "&checktoken=";

// Used by both the blocking and the engine path, so a message goes out with the same type either
// way.
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// A reply that carries only `code`, read by the callers like any gateway reply.
Bytes syntheticReply(std::string_view code) {
    const std::string body = "retCode=" + std::string(code);
    return Bytes(body.begin(), body.end());
}

// The body stays unset; received() puts a synthetic one in its place.
http::Result failure(http::Failure why, std::string description) {
    http::Result result;
    result.failure = why;
    result.errorDescription = std::move(description);
    return result;
}

// The exchange boundary: whatever the installed transport does, the caller gets a result.
http::Result post(std::string_view postData, std::string_view reqUrl) {
    try {
        // Looked up inside the try, so that a throw here becomes a result as well. A transport
        // that does not itself ask before sending has the question put for it next, and a refusal
        // means post() is not called.
        const auto transport = http::installedTransport();
        if (!transport->asksBeforeSending() && !http::exchangeMaySend())
            return failure(http::Failure::Other, "not sent: what had to come before the request failed");
        http::Result result = transport->post(reqUrl, postData, kFormContentType);
        // Checked again here because an installed transport may not keep the limit itself. A reply
        // of exactly kMaxReplyBytes passes, and a result that already failed keeps its own reason.
        if (result.failure == http::Failure::None && result.body &&
            result.body->size() > http::kMaxReplyBytes) {
            return failure(http::Failure::TooLarge,
                           "the reply is over " + std::to_string(http::kMaxReplyBytes) + " bytes: not read");
        }
        return result;
    } catch (const std::exception& error) {
        return failure(http::Failure::Other, std::string("the installed transport threw: ") + error.what());
    } catch (...) {
        return failure(http::Failure::Other, "the installed transport threw");
    }
}

}  // namespace

namespace internal {

Exchange received(const http::Result& result) {
    if (result.failure != http::Failure::None) {
        const bool timedOut = result.failure == http::Failure::TimedOut;
        console::print(timedOut ? std::string(kTimedOutCodeLine) : std::to_string(result.errorCode));
        switch (result.failure) {
            // Refusals of our own, a transport that broke its contract, no socket: said with why,
            // for a person to look at.
            case http::Failure::RedirectRefused:
            case http::Failure::TooLarge:
            case http::Failure::Other:
                console::warn("error => ", result.errorDescription);
                break;
            default:
                console::debug("error => ", result.errorDescription);
                break;
        }
        std::string reason(http::failureName(result.failure));
        if (!result.errorDescription.empty()) reason.append(": ").append(result.errorDescription);
        return {syntheticReply(timedOut ? codes::kTimedOut : codes::kTransportFailed), std::move(reason)};
    }
    if (result.body) console::print("data =" + std::to_string(result.body->size()) + " bytes");
    console::printMasked(console::Level::info, "url = ", result.url, console::kRequestSecretKeys);
    console::print("response = ", "HTTP " + std::to_string(result.status) +
                                      (result.contentType.empty() ? "" : ", " + result.contentType));
    console::print("response code = ", std::to_string(result.status));
    return {result.body, {}};
}

Exchange exchange(std::string_view postData, std::string_view reqUrl) {
    return received(post(postData, reqUrl));
}

std::optional<Exchange> refusedBeforeSending(std::string_view message) {
    if (!message.ends_with(kEmptyCheckToken)) return std::nullopt;
    console::warn("error => ", "the request has no check token: not sent");
    return Exchange{syntheticReply(codes::kTransportFailed),
                    "no check token: the digest failed, nothing was sent"};
}

Exchange exchangeRequest(std::string_view message, std::string_view reqUrl) {
    // The refusal comes before the transport is even looked up.
    if (auto refused = refusedBeforeSending(message)) return std::move(*refused);
    return exchange(message, reqUrl);
}

void startExchangeRequest(std::string message, std::string reqUrl,
                          std::shared_ptr<const http::CurlTransport> transport,
                          std::shared_ptr<const http::Cancellation> cancellation,
                          std::function<void(const Exchange&)> done) {
    // On a refusal, done runs before this function returns, so a caller must be ready for its
    // callback during the call.
    if (auto refused = refusedBeforeSending(message)) return done(*refused);
    // The engine's result passes through received() before done sees it, as in exchange().
    startEngineExchange({std::move(transport), std::move(reqUrl), std::move(message),
                         std::string(kFormContentType), std::move(cancellation)},
                        [done = std::move(done)](const http::Result& result) { done(received(result)); });
}

}  // namespace internal

// Gives the body alone, without the reason. It goes through exchange(), so the check token is not
// looked at on this way.
std::optional<Bytes> Veltrane::sendRequest(std::string_view postData, std::string_view reqUrl) {
    return internal::exchange(postData, reqUrl).body;
}

}  // namespace veltrane
