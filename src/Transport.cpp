// The default transport: libcurl, one easy handle per exchange.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "internal/Slot.h"
#include "veltrane/http/Transport.h"

namespace veltrane::http {
namespace {

using Clock = std::chrono::steady_clock;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(handle); }
};
struct MultiHandle {
    CURLM* handle = curl_multi_init();
    ~MultiHandle() { curl_multi_cleanup(handle); }
};
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string& header) {
        curl_slist* appended = curl_slist_append(list, header.c_str());
        if (appended == nullptr) throw std::bad_alloc();
        list = appended;
    }
};

// What the callbacks write while the exchange runs.
struct Exchange {
    std::vector<std::uint8_t> body;
    Clock::time_point lastData = Clock::now();
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->body.insert(exchange->body.end(), data, data + size * count);
    exchange->lastData = Clock::now();
    return size * count;
}

std::size_t onHeader(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->lastData = Clock::now();
    return size * count;
}

Result failed(Failure failure, int code, std::string description) {
    Result result;
    result.failure = failure;
    result.errorCode = code;
    result.errorDescription = std::move(description);
    return result;
}

// Every failure maps from the library's code here.
Result fromCurlCode(CURLcode code, const char* detail) {
    const std::string description = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            return {};
        case CURLE_OPERATION_TIMEDOUT:
            return failed(Failure::TimedOut, code, description);
        default:
            return failed(Failure::Other, code, description);
    }
}

long toMilliseconds(std::chrono::milliseconds duration) {
    if (duration.count() <= 0 || duration.count() > std::numeric_limits<long>::max()) {
        throw std::invalid_argument("a transport timeout must be positive and fit a long in milliseconds");
    }
    return static_cast<long>(duration.count());
}

std::shared_ptr<Transport> makeDefaultTransport() {
    return std::make_shared<CurlTransport>();
}

internal::Slot<std::shared_ptr<Transport>>& installed() {
    static internal::Slot<std::shared_ptr<Transport>> slot(&makeDefaultTransport);
    return slot;
}

}  // namespace

CurlTransport::CurlTransport(Timeouts timeouts) : timeouts_(timeouts) {
    toMilliseconds(timeouts_.idle);
    toMilliseconds(timeouts_.total);
}

Result CurlTransport::post(std::string_view url, std::string_view body, std::string_view contentType) {
    initialiseCurlOnce();
    EasyHandle easy;
    MultiHandle multi;
    if (easy.handle == nullptr || multi.handle == nullptr) {
        return failed(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot create an HTTP handle");
    }
    HeaderList headers;
    headers.append("Content-Type: " + std::string(contentType));
    headers.append("Expect:");  // no 100-continue round trip before larger bodies

    Exchange exchange;
    char errorText[CURL_ERROR_SIZE] = "";
    const std::string address(url);
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMilliseconds(timeouts_.total));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    // The idle timeout is ours: libcurl's low-speed limit counts whole seconds only.
    curl_multi_add_handle(multi.handle, h);
    const auto idle = timeouts_.idle;
    int running = 1;
    while (running > 0) {
        if (const CURLMcode failure = curl_multi_perform(multi.handle, &running); failure != CURLM_OK) {
            curl_multi_remove_handle(multi.handle, h);
            return failed(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
        if (running == 0) break;
        if (Clock::now() - exchange.lastData >= idle) {
            curl_multi_remove_handle(multi.handle, h);
            return failed(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT,
                          "no data for " + std::to_string(idle.count()) + " ms");
        }
        const auto untilIdle =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle - (Clock::now() - exchange.lastData));
        curl_multi_poll(multi.handle, nullptr, 0,
                        static_cast<int>(std::clamp<long long>(untilIdle.count(), 1, 100)), nullptr);
    }
    CURLcode code = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &pending)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    curl_multi_remove_handle(multi.handle, h);

    Result result = fromCurlCode(code, errorText);
    if (result.failure != Failure::None) return result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        result.url = effective;
    }
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        result.contentType = type;
    }
    result.body = std::move(exchange.body);
    return result;
}

std::shared_ptr<Transport> installTransport(std::shared_ptr<Transport> transport) {
    return installed().exchange(transport ? std::move(transport) : makeDefaultTransport());
}

std::shared_ptr<Transport> installedTransport() {
    return installed().get();
}

}  // namespace veltrane::http
