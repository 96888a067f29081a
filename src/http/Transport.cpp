// The default transport: libcurl, a new connection for every exchange on handles the thread keeps.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/Slot.h"
#include "http/CurlExchange.h"
#include "veltrane/http/Transport.h"

namespace veltrane::http {
namespace {

using internal::cancelledExchange;
using internal::failedExchange;

// Move-only owners of the library's handles.
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Keeps an easy handle in a multi handle while alive; it must go before either handle does.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    [[nodiscard]] CURLMcode code() const { return code_; }

private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// Takes an easy handle off its share of TLS sessions once it has left its multi handle, before the
// share may go.
class ShareDetachment {
public:
    explicit ShareDetachment(CURL* easy) : easy_(easy) {}
    ~ShareDetachment() { curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr); }
    ShareDetachment(const ShareDetachment&) = delete;
    ShareDetachment& operator=(const ShareDetachment&) = delete;

private:
    CURL* easy_;
};

// The handles of a thread's exchanges, made on its first one and kept until the thread ends:
// building them is a good part of an exchange's own cost.
// Exchanges that start at https run on a handle of their own, always on a share of TLS sessions:
// libcurl drops a handle's own session cache without freeing it when a share is put in its place.
struct Handles {
    EasyHandle easy{internal::newExchangeHandle(false), &curl_easy_cleanup};
    EasyHandle secureEasy{internal::newExchangeHandle(true), &curl_easy_cleanup};
    MultiHandle multi{curl_multi_init(), &curl_multi_cleanup};
};

// A handle the library could not make is tried again on the thread's next exchange.
Handles& threadHandles() {
    thread_local Handles handles;
    if (!handles.easy) handles.easy.reset(internal::newExchangeHandle(false));
    if (!handles.secureEasy) handles.secureEasy.reset(internal::newExchangeHandle(true));
    if (!handles.multi) handles.multi.reset(curl_multi_init());
    return handles;
}

// How long the wait loop sleeps at most between two looks at the idle timeout and a cancel.
constexpr std::chrono::milliseconds kLongestWait{50};

void checkPositive(std::chrono::milliseconds duration) {
    if (duration.count() <= 0 || duration.count() > std::numeric_limits<long>::max()) {
        throw std::invalid_argument("a transport timeout must be positive and fit a long in milliseconds");
    }
}

Timeouts checked(Timeouts timeouts) {
    checkPositive(timeouts.idle);
    checkPositive(timeouts.total);
    return timeouts;
}

std::shared_ptr<Transport> makeDefaultTransport() {
    return std::make_shared<CurlTransport>();
}

constinit internal::Slot<std::shared_ptr<Transport>> installed(&makeDefaultTransport);

}  // namespace

CurlTransport::CurlTransport(Timeouts timeouts) : timeouts_(checked(timeouts)) {
    internal::initialiseCurlOnce();
    trust_ = std::make_shared<internal::TrustCache>(internal::systemAuthorities());
}

CurlTransport::CurlTransport(Timeouts timeouts, const std::filesystem::path& certificateAuthorities)
    : timeouts_(checked(timeouts)),
      trust_(std::make_shared<internal::TrustCache>(
          internal::Authorities{certificateAuthorities.string(), ""})) {}

Result CurlTransport::post(std::string_view url, std::string_view body, std::string_view contentType) {
    if (exchangeCancelled()) return cancelledExchange("before it was sent");
    internal::initialiseCurlOnce();
    // Declared before the handle's use, so that it outlives the handle's transfer.
    internal::CurlExchange exchange{std::string(url), std::string(body), &exchangeMaySend};
    Handles& handles = threadHandles();
    CURL* h = exchange.startsAtHttps() ? handles.secureEasy.get() : handles.easy.get();
    if (h == nullptr || !handles.multi)
        return failedExchange(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot create an HTTP handle");
    const ShareDetachment detachment(h);
    if (Result refused = exchange.configure(h, *trust_, timeouts_, contentType);
        refused.failure != Failure::None) {
        return refused;
    }

    // The idle timeout is ours: libcurl's low-speed limit counts whole seconds only.
    CURLM* multi = handles.multi.get();
    const Attachment attachment(multi, h);
    if (attachment.code() != CURLM_OK) {
        return failedExchange(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(attachment.code()));
    }
    const auto idle = timeouts_.idle;
    int running = 1;
    while (running > 0) {
        if (const CURLMcode failure = curl_multi_perform(multi, &running); failure != CURLM_OK) {
            return failedExchange(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
        if (running == 0) break;
        if (exchangeCancelled()) return cancelledExchange("while waiting for the reply");
        if (exchange.idleFor(idle)) return internal::CurlExchange::idleFailure(idle);
        const auto untilIdle = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle - (internal::CurlExchange::Clock::now() - exchange.lastData()));
        const int waitMs =
            static_cast<int>(std::clamp<long long>(untilIdle.count(), 1, kLongestWait.count()));
        if (const CURLMcode failure = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
            failure != CURLM_OK) {
            return failedExchange(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
    }
    CURLcode code = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    return exchange.finish(h, code);
}

std::shared_ptr<Transport> installTransport(std::shared_ptr<Transport> transport) {
    return installed.exchange(transport ? std::move(transport) : makeDefaultTransport());
}

std::shared_ptr<Transport> installedTransport() {
    return installed.get();
}

}  // namespace veltrane::http
