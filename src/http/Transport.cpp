// The default transport: libcurl, a new connection for every exchange on handles the thread keeps.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/Slot.h"
#include "http/CurlFailure.h"
#include "http/TrustStore.h"
#include "veltrane/http/Transport.h"

namespace veltrane::http {
namespace {

using Clock = std::chrono::steady_clock;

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
    if (head == nullptr) return false;
    (void)list.release();  // the same list, one longer (or the new list when it was empty)
    list.reset(head);
    return true;
}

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

// The handles of a thread's exchanges, made on its first one and kept until the thread ends:
// building them is a good part of an exchange's own cost.
// Exchanges that start at https run on a handle of their own, always on a share of TLS sessions:
// libcurl drops a handle's own session cache without freeing it when a share is put in its place.
struct Handles {
    EasyHandle easy{curl_easy_init(), &curl_easy_cleanup};
    EasyHandle secureEasy{curl_easy_init(), &curl_easy_cleanup};
    MultiHandle multi{curl_multi_init(), &curl_multi_cleanup};
};

// A handle the library could not make is tried again on the thread's next exchange.
Handles& threadHandles() {
    thread_local Handles handles;
    if (!handles.easy) handles.easy.reset(curl_easy_init());
    if (!handles.secureEasy) handles.secureEasy.reset(curl_easy_init());
    if (!handles.multi) handles.multi.reset(curl_multi_init());
    return handles;
}

// What the callbacks write while the exchange runs.
struct Exchange {
    std::vector<std::uint8_t> body;
    Clock::time_point lastData = Clock::now();
    bool tooLarge = false;
    bool held = false;  // exchangeMaySend() said no: nothing was sent
    internal::TrustCache* trustCache = nullptr;
    std::shared_ptr<const internal::Trust> trust;  // from the start when it starts at https
    std::string trustError;
};

// Every TLS context verifies against the transport's shared store, in place of one that libcurl
// would parse from the bundle for every connection.
CURLcode onTlsContext(CURL* /*handle*/, void* context, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    if (!exchange->trust) {  // an http exchange redirected to https
        internal::TrustCache::Current current = exchange->trustCache->current();
        if (!current.trust) {
            exchange->trustError = std::move(current.error);
            return CURLE_SSL_CACERT_BADFILE;
        }
        exchange->trust = std::move(current.trust);
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), exchange->trust->store());
    return CURLE_OK;
}

// Keeps an easy handle on a share while alive; goes after the handle has left its multi handle, and
// before the share may go.
class ShareAttachment {
public:
    ShareAttachment(CURL* easy, CURLSH* share)
        : easy_(easy), code_(curl_easy_setopt(easy, CURLOPT_SHARE, share)) {}
    ~ShareAttachment() { curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr); }
    ShareAttachment(const ShareAttachment&) = delete;
    ShareAttachment& operator=(const ShareAttachment&) = delete;
    [[nodiscard]] CURLcode code() const { return code_; }

private:
    CURL* easy_;
    CURLcode code_;
};

// Connected, the request not yet sent (for every request of a redirect chain): the one point where
// the exchange waits for what must be durable before it leaves.
int beforeRequest(void* user, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/,
                  int /*localPort*/) {
    if (exchangeMaySend()) return CURL_PREREQFUNC_OK;
    static_cast<Exchange*>(user)->held = true;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (length > kMaxReplyBytes - exchange->body.size()) {
        exchange->tooLarge = true;
        return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    exchange->body.insert(exchange->body.end(), data, data + length);
    exchange->lastData = Clock::now();
    return length;
}

std::size_t onHeader(char* /*data*/, std::size_t size, std::size_t count, void* user) {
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

bool parsedAsHttps(const char* url) {
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    const bool https = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                       curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                       std::string_view(scheme) == "https";  // libcurl gives the scheme in lower case
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return https;
}

// Every exchange of a merchant goes to the same few addresses: the last one's answer is kept per
// thread, so that the address is parsed once, not on every exchange.
bool isHttps(const char* url) {
    thread_local std::string lastUrl;
    thread_local bool lastHttps = false;
    if (lastUrl != url) {
        lastHttps = parsedAsHttps(url);
        lastUrl = url;
    }
    return lastHttps;
}

constexpr std::string_view kHeldBeforeSending = "not sent: what had to come before the request failed";

// The failure of a finished exchange, from the library's code and what the exchange saw.
Result fromFinishedExchange(CURL* handle, CURLcode code, const char* detail, const Exchange& exchange,
                            bool fromHttps) {
    const std::string description = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    if (code == CURLE_OK) return {};
    if (!exchange.trustError.empty()) return failed(Failure::Tls, code, exchange.trustError);
    if (exchange.held) return failed(Failure::Other, code, std::string(kHeldBeforeSending));
    if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return failed(Failure::TooLarge, code,
                      "the reply is over " + std::to_string(kMaxReplyBytes) + " bytes: not read");
    }
    long redirects = 0;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
        char* target = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &target);
        const bool toHttp = fromHttps && target != nullptr && !isHttps(target) &&
                            std::string_view(target).substr(0, 5) == "http:";
        return failed(Failure::RedirectRefused, code,
                      toHttp ? "a redirect from https to http was not followed: the request would cross "
                               "the network in the clear"
                             : "a redirect was not followed: " + description);
    }
    return failed(veltrane::internal::failureOfCurlCode(code), code, description);
}

// How long the wait loop sleeps at most between two looks at the idle timeout and a cancel.
constexpr std::chrono::milliseconds kLongestWait{50};

// A cancelled exchange reads as a timed-out one, so that the caller recovers it the same way.
Result cancelled(std::string_view when) {
    return failed(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT, "cancelled " + std::string(when));
}

long toMilliseconds(std::chrono::milliseconds duration) {
    if (duration.count() <= 0 || duration.count() > std::numeric_limits<long>::max()) {
        throw std::invalid_argument("a transport timeout must be positive and fit a long in milliseconds");
    }
    return static_cast<long>(duration.count());
}

Timeouts checked(Timeouts timeouts) {
    toMilliseconds(timeouts.idle);
    toMilliseconds(timeouts.total);
    return timeouts;
}

std::shared_ptr<Transport> makeDefaultTransport() {
    return std::make_shared<CurlTransport>();
}

constinit internal::Slot<std::shared_ptr<Transport>> installed(&makeDefaultTransport);

}  // namespace

CurlTransport::CurlTransport(Timeouts timeouts) : timeouts_(checked(timeouts)) {
    initialiseCurlOnce();
    trust_ = std::make_shared<internal::TrustCache>(internal::systemAuthorities());
}

CurlTransport::CurlTransport(Timeouts timeouts, const std::filesystem::path& certificateAuthorities)
    : timeouts_(checked(timeouts)),
      trust_(std::make_shared<internal::TrustCache>(
          internal::Authorities{certificateAuthorities.string(), ""})) {}

Result CurlTransport::post(std::string_view url, std::string_view body, std::string_view contentType) {
    if (exchangeCancelled()) return cancelled("before it was sent");
    initialiseCurlOnce();
    const std::string address(url);
    // An exchange that starts at https resumes the TLS sessions of the trust it verifies against.
    const bool fromHttps = isHttps(address.c_str());
    // Declared before the handles that point at them, so that they outlive the handles.
    Exchange exchange;
    exchange.trustCache = trust_.get();
    if (fromHttps) {
        internal::TrustCache::Current current = trust_->current();
        if (!current.trust) return failed(Failure::Tls, CURLE_SSL_CACERT_BADFILE, current.error);
        exchange.trust = std::move(current.trust);
    }
    char errorText[CURL_ERROR_SIZE] = "";
    HeaderList headers(nullptr, &curl_slist_free_all);
    if (!appendHeader(headers, "Content-Type: " + std::string(contentType)) ||
        !appendHeader(headers, "Expect:")) {  // no 100-continue round trip before larger bodies
        return failed(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot build the HTTP headers");
    }
    Handles& handles = threadHandles();
    const EasyHandle& easy = exchange.trust ? handles.secureEasy : handles.easy;
    const MultiHandle& multi = handles.multi;
    if (!easy || !multi) return failed(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot create an HTTP handle");
    // Every option back to its default: nothing of the previous exchange carries over.
    curl_easy_reset(easy.get());

    // An option the library refuses fails the exchange: never send without one (above all
    // without the http/https-only rule).
    CURLcode refused = CURLE_OK;
    const auto check = [&refused](CURLcode code) {
        if (refused == CURLE_OK) refused = code;
    };
    CURL* h = easy.get();
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText));
    check(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
    check(curl_easy_setopt(h, CURLOPT_POST, 1L));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    // An exchange that starts at https stays there: a redirect to http would send the card data in
    // clear. (One that starts at http has already sent it so.)
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, fromHttps ? "https" : "http,https"));
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // The store comes from the transport's trust (onTlsContext): libcurl parses nothing itself.
    check(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    check(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext));
    check(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &exchange));
    check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes)));
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMilliseconds(timeouts_.total)));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader));
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
    check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeRequest));
    check(curl_easy_setopt(h, CURLOPT_PREREQDATA, &exchange));
    // The handles are kept for the thread's next exchange, but no connection is: every exchange
    // opens its own (a payment request is never sent again on a pooled connection that may have
    // died), and resolves afresh. Its handshake resumes a session of the same trust, if any; one
    // that started at http keeps no session.
    check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    check(curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L));
    check(curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, exchange.trust ? 1L : 0L));
    const ShareAttachment sessions(h, exchange.trust ? exchange.trust->sessions() : nullptr);
    check(sessions.code());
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
        if (running == 0) break;
        if (exchangeCancelled()) return cancelled("while waiting for the reply");
        if (Clock::now() - exchange.lastData >= idle) {
            return failed(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT,
                          "no data for " + std::to_string(idle.count()) + " ms");
        }
        const auto untilIdle =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle - (Clock::now() - exchange.lastData));
        const int waitMs =
            static_cast<int>(std::clamp<long long>(untilIdle.count(), 1, kLongestWait.count()));
        if (const CURLMcode failure = curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
            failure != CURLM_OK) {
            return failed(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(failure));
        }
    }
    CURLcode code = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }

    Result result = fromFinishedExchange(h, code, errorText, exchange, fromHttps);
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
    return installed.exchange(transport ? std::move(transport) : makeDefaultTransport());
}

std::shared_ptr<Transport> installedTransport() {
    return installed.get();
}

}  // namespace veltrane::http
