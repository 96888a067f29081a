// The default transport: libcurl, one easy handle per exchange.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "internal/Slot.h"
#include "veltrane/http/Transport.h"

namespace veltrane::http {
namespace {

using Clock = std::chrono::steady_clock;

// Global setup must come before the first handle. Threads that post at the same moment wait here
// until the one running it is done.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Move-only owners of the library's handles.
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool appendHeader(HeaderList& list, const std::string& header) {
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    // A failed append leaves the old nodes untouched, and `list` still owns them.
    if (head == nullptr) return false;
    (void)list.release();  // the same list, one longer (or the new list when it was empty)
    // Without the release above, this reset would free the very nodes that `head` leads to.
    list.reset(head);
    return true;
}

// Keeps an easy handle in a multi handle while alive; it must go before either handle does.
class Attachment {
public:
    // A failed attach does not throw: the caller must look at `code()` before driving the
    // transfer.
    Attachment(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attachment() {
        // Only a handle that was really added may be removed.
        if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    CURLMcode code() const { return code_; }

private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// What the callbacks write while the exchange runs.
struct Exchange {
    std::vector<std::uint8_t> body;
    // Starts at construction, so time spent resolving and connecting counts as idle time too.
    Clock::time_point lastData = Clock::now();
};

// Runs inside curl_multi_perform, on the thread that called `post`, so the exchange needs no lock.
// Returning anything but the offered byte count would make libcurl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->body.insert(exchange->body.end(), data, data + size * count);
    exchange->lastData = Clock::now();
    return size * count;
}

// Header text is not kept, but each header line restarts the idle period just as body data does.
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
    // The error buffer usually says more than the generic text for the code, but libcurl may leave
    // it empty.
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

// Zero is refused because libcurl reads a zero timeout as no limit of that kind. The upper bound
// matters where long has 32 bits.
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

// The converted values are dropped: the calls are here so that a bad timeout throws at
// construction and not at the first post.
CurlTransport::CurlTransport(Timeouts timeouts) : timeouts_(timeouts) {
    toMilliseconds(timeouts_.idle);
    toMilliseconds(timeouts_.total);
}

// Runs one exchange to its end on the calling thread: set the options, drive the multi handle
// until the transfer ends or goes idle, then translate libcurl's code. An HTTP error status such
// as 404 is still a completed exchange with Failure::None. Body and status are filled in only on
// success; a partly received body is dropped.
Result CurlTransport::post(std::string_view url, std::string_view body, std::string_view contentType) {
    initialiseCurlOnce();
    // Declared before the handles that point at them, so that they outlive the handles.
    Exchange exchange;
    char errorText[CURL_ERROR_SIZE] = "";
    // A string_view need not end in NUL, which CURLOPT_URL requires.
    const std::string address(url);
    HeaderList headers(nullptr, &curl_slist_free_all);
    if (!appendHeader(headers, "Content-Type: " + std::string(contentType)) ||
        !appendHeader(headers, "Expect:")) {  // no 100-continue round trip before larger bodies
        return failed(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot build the HTTP headers");
    }
    const EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
    const MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
    if (!easy || !multi) return failed(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot create an HTTP handle");

    // An option the library refuses fails the exchange: never send without one (above all
    // without the http/https-only rule).
    CURLcode refused = CURLE_OK;
    // Keeps the first refusal, so the error reported below names the original cause.
    const auto check = [&refused](CURLcode code) {
        if (refused == CURLE_OK) refused = code;
    };
    CURL* h = easy.get();
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText));
    check(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
    check(curl_easy_setopt(h, CURLOPT_POST, 1L));
    // libcurl keeps this pointer without copying, so the caller's body must stay alive until
    // `post` returns. The explicit size below is needed because a view has no terminator and may
    // contain zero bytes.
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // Keeps libcurl from using signals for its timeouts, which does not work with several threads.
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    // Caps the whole transfer, redirects included. Reaching it comes back as
    // CURLE_OPERATION_TIMEDOUT, so callers see the same TimedOut failure as for the idle limit.
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMilliseconds(timeouts_.total)));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader));
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
    if (refused != CURLE_OK) {
        return failed(Failure::Other, refused,
                      std::string("the HTTP client refused an option: ") + curl_easy_strerror(refused));
    }

    // The idle timeout is ours: libcurl's low-speed limit counts whole seconds only.
    const Attachment attachment(multi.get(), h);
    if (attachment.code() != CURLM_OK) {
        return failed(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(attachment.code()));
    }
    const auto idle = timeouts_.idle;
    int running = 1;
    while (running > 0) {
        if (const CURLMcode failure = curl_multi_perform(multi.get(), &running); failure != CURLM_OK) {
            return failed(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
        // Tested before the idle check, so a transfer that ended in this pass is never reported as
        // idle.
        if (running == 0) break;
        if (Clock::now() - exchange.lastData >= idle) {
            return failed(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT,
                          "no data for " + std::to_string(idle.count()) + " ms");
        }
        const auto untilIdle =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle - (Clock::now() - exchange.lastData));
        // Sleeps until the idle limit, but 100 ms at most. With 5000 ms allowed and 4970 ms gone
        // it waits 30; with 2000 left it waits 100. A remainder under a millisecond truncates to 0
        // and is raised to 1, so the loop does not spin.
        const int waitMs = static_cast<int>(std::clamp<long long>(untilIdle.count(), 1, 100));
        if (const CURLMcode failure = curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
            failure != CURLM_OK) {
            return failed(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
    }
    CURLcode code = CURLE_OK;
    int pending = 0;
    // curl_multi_perform reports only trouble with the multi handle; the outcome of the transfer
    // itself arrives as a DONE message.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }

    Result result = fromCurlCode(code, errorText);
    if (result.failure != Failure::None) return result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    // The string belongs to the easy handle, so it is copied while that is alive. After redirects
    // it is the last address reached, not the one posted to.
    if (char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        result.url = effective;
    }
    // Null when the reply had no Content-Type, which leaves the field as it was.
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        result.contentType = type;
    }
    result.body = std::move(exchange.body);
    return result;
}

// Returns the transport replaced, so a caller can put it back later. Null installs a new default
// one, so the slot is not left empty this way.
std::shared_ptr<Transport> installTransport(std::shared_ptr<Transport> transport) {
    return installed().exchange(transport ? std::move(transport) : makeDefaultTransport());
}

// The caller shares ownership, so an exchange under way keeps its transport even if another is
// installed meanwhile.
std::shared_ptr<Transport> installedTransport() {
    return installed().get();
}

}  // namespace veltrane::http
