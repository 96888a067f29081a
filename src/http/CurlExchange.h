#pragma once

// One POST on a libcurl easy handle, as both forms of the transport run it: the blocking
// CurlTransport::post and the exchange engine's. The same options, trust, redirect policy, size
// limit and failure mapping for both.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/TrustStore.h"
#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// A transport's trust, for the engine that runs its exchanges.
struct CurlAccess {
    static const std::shared_ptr<TrustCache>& trust(const http::CurlTransport& transport) {
        return transport.trust_;
    }
};

// What one exchange owns and its callbacks write while it runs. The easy handle points into it: it
// must outlive the handle's transfer. Not movable.
class CurlExchange {
public:
    using Clock = std::chrono::steady_clock;
    // Whether the request may leave, asked once connected, before its first byte (every request of
    // a redirect chain); none: always.
    using Gate = bool (*)();

    CurlExchange(std::string url, std::string body, Gate gate);
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    // Sets the options of `handle` (made by newExchangeHandle for this exchange's kind) that are
    // this exchange's, under `trust` and `timeouts`. A failure is the exchange's result: nothing
    // may be sent.
    [[nodiscard]] http::Result configure(CURL* handle, TrustCache& trust, const http::Timeouts& timeouts,
                                         std::string_view contentType);
    // The exchange's result once libcurl has ended its transfer on `handle` with `code`.
    [[nodiscard]] http::Result finish(CURL* handle, CURLcode code);
    // Whether no data has come for `idle`; the failure to give then.
    [[nodiscard]] bool idleFor(std::chrono::milliseconds idle) const;
    [[nodiscard]] static http::Result idleFailure(std::chrono::milliseconds idle);
    [[nodiscard]] Clock::time_point lastData() const { return lastData_; }
    // Exchanges that start at https run on handles of their own: theirs are always on a share of
    // TLS sessions, and libcurl drops a handle's own session cache without freeing it when a share
    // is put in its place.
    [[nodiscard]] bool startsAtHttps() const { return fromHttps_; }

private:
    friend CURL* newExchangeHandle(bool secure);
    using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
    static CURLcode onTlsContext(CURL* handle, void* context, void* user);
    static int beforeRequest(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);

    const std::string url_;
    const std::string body_;
    const Gate gate_;
    const bool fromHttps_;
    HeaderList headers_{nullptr, &curl_slist_free_all};
    char errorText_[CURL_ERROR_SIZE] = "";
    std::vector<std::uint8_t> reply_;
    Clock::time_point lastData_ = Clock::now();
    bool tooLarge_ = false;
    bool held_ = false;  // the gate said no: nothing was sent
    TrustCache* trustCache_ = nullptr;
    std::shared_ptr<const Trust> trust_;  // from the start when it starts at https
    std::string trustError_;
};

// An easy handle with the options that every exchange of its kind (starting at https or not)
// shares, which are kept from one exchange to the next; none when the library refused one.
CURL* newExchangeHandle(bool secure);

// A failed exchange's result.
http::Result failedExchange(http::Failure failure, int code, std::string description);

// A cancelled exchange reads as a timed-out one, so that the caller recovers it the same way.
http::Result cancelledExchange(std::string_view when);

void initialiseCurlOnce();

}  // namespace veltrane::internal
