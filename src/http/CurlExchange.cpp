#include "http/CurlExchange.h"

#include <openssl/ssl.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "http/CurlFailure.h"

namespace veltrane::internal {
namespace {

using http::Failure;
using http::kMaxReplyBytes;

bool appendHeader(std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>& list,
                  const std::string& header) {
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    if (head == nullptr) return false;
    (void)list.release();  // the same list, one longer (or the new list when it was empty)
    list.reset(head);
    return true;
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

long toMilliseconds(std::chrono::milliseconds duration) {
    if (duration.count() <= 0 || duration.count() > std::numeric_limits<long>::max()) {
        throw std::invalid_argument("a transport timeout must be positive and fit a long in milliseconds");
    }
    return static_cast<long>(duration.count());
}

}  // namespace

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

http::Result failedExchange(Failure failure, int code, std::string description) {
    http::Result result;
    result.failure = failure;
    result.errorCode = code;
    result.errorDescription = std::move(description);
    return result;
}

http::Result cancelledExchange(std::string_view when) {
    return failedExchange(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT, "cancelled " + std::string(when));
}

CurlExchange::CurlExchange(std::string url, std::string body, Gate gate)
    : url_(std::move(url)), body_(std::move(body)), gate_(gate), fromHttps_(isHttps(url_.c_str())) {}

// Every TLS context verifies against the transport's shared store, in place of one that libcurl
// would parse from the bundle for every connection.
CURLcode CurlExchange::onTlsContext(CURL* /*handle*/, void* context, void* user) {
    auto* exchange = static_cast<CurlExchange*>(user);
    if (!exchange->trust_) {  // an http exchange redirected to https
        TrustCache::Current current = exchange->trustCache_->current();
        if (!current.trust) {
            exchange->trustError_ = std::move(current.error);
            return CURLE_SSL_CACERT_BADFILE;
        }
        exchange->trust_ = std::move(current.trust);
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), exchange->trust_->store());
    return CURLE_OK;
}

// Connected, the request not yet sent (for every request of a redirect chain): the one point where
// the exchange waits for what must be durable before it leaves.
int CurlExchange::beforeRequest(void* user, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/,
                                int /*localPort*/) {
    auto* exchange = static_cast<CurlExchange*>(user);
    if (exchange->gate_ == nullptr || exchange->gate_()) {
        // The wait for the reply starts as the request leaves: a slow flush before it is no silence
        // of the gateway's.
        exchange->lastData_ = Clock::now();
        return CURL_PREREQFUNC_OK;
    }
    exchange->held_ = true;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t CurlExchange::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<CurlExchange*>(user);
    const std::size_t length = size * count;
    if (length > kMaxReplyBytes - exchange->reply_.size()) {
        exchange->tooLarge_ = true;
        return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    exchange->reply_.insert(exchange->reply_.end(), data, data + length);
    exchange->lastData_ = Clock::now();
    return length;
}

std::size_t CurlExchange::onHeader(char* /*data*/, std::size_t size, std::size_t count, void* user) {
    static_cast<CurlExchange*>(user)->lastData_ = Clock::now();
    return size * count;
}

namespace {

// Collects the first code an option setting refused.
class OptionCheck {
public:
    void operator()(CURLcode code) {
        if (refused_ == CURLE_OK) refused_ = code;
    }
    [[nodiscard]] CURLcode refused() const { return refused_; }

private:
    CURLcode refused_ = CURLE_OK;
};

}  // namespace

CURL* newExchangeHandle(bool secure) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    // The options every exchange of this kind shares, set once for the handle's life. An option
    // the library refuses loses the handle: never send without one (above all without the
    // http/https-only rule).
    OptionCheck check;
    check(curl_easy_setopt(h, CURLOPT_POST, 1L));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    // An exchange that starts at https stays there: a redirect to http would send the card data in
    // clear. (One that starts at http has already sent it so.)
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https"));
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // The store comes from the transport's trust (onTlsContext): libcurl parses nothing itself.
    check(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
    check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    check(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlExchange::onTlsContext));
    check(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes)));
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader));
    check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CurlExchange::beforeRequest));
    // The handles are kept for later exchanges, but no connection is: every exchange opens its own
    // (a payment request is never sent again on a pooled connection that may have died), and
    // resolves afresh.
    check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    check(curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L));
    // Its handshake resumes a session of the same trust, if any; one that started at http keeps
    // no session.
    check(curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, secure ? 1L : 0L));
    if (check.refused() != CURLE_OK) {
        curl_easy_cleanup(h);
        return nullptr;
    }
    return h;
}

http::Result CurlExchange::configure(CURL* h, TrustCache& trust, const http::Timeouts& timeouts,
                                     std::string_view contentType) {
    // An exchange that starts at https resumes the TLS sessions of the trust it verifies against.
    trustCache_ = &trust;
    if (fromHttps_) {
        TrustCache::Current current = trust.current();
        if (!current.trust) return failedExchange(Failure::Tls, CURLE_SSL_CACERT_BADFILE, current.error);
        trust_ = std::move(current.trust);
    }
    if (!appendHeader(headers_, "Content-Type: " + std::string(contentType)) ||
        !appendHeader(headers_, "Expect:")) {  // no 100-continue round trip before larger bodies
        return failedExchange(Failure::Other, CURLE_OUT_OF_MEMORY, "cannot build the HTTP headers");
    }
    // The handle keeps the fixed options of newExchangeHandle; every option that points into an
    // exchange or may differ between two is set here, for each, so nothing of the previous one
    // carries over.
    OptionCheck check;
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_));
    check(curl_easy_setopt(h, CURLOPT_URL, url_.c_str()));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data()));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get()));
    check(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this));
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMilliseconds(timeouts.total)));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
    check(curl_easy_setopt(h, CURLOPT_PREREQDATA, this));
    // Left again (set to none) before the handle may go or serve another exchange.
    check(curl_easy_setopt(h, CURLOPT_SHARE, trust_ ? trust_->sessions() : nullptr));
    if (check.refused() != CURLE_OK) {
        return failedExchange(
            Failure::Other, check.refused(),
            std::string("the HTTP client refused an option: ") + curl_easy_strerror(check.refused()));
    }
    lastData_ = Clock::now();
    return {};
}

http::Result CurlExchange::finish(CURL* h, CURLcode code) {
    if (code != CURLE_OK) {
        const std::string description = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(code);
        if (!trustError_.empty()) return failedExchange(Failure::Tls, code, trustError_);
        if (held_) return failedExchange(Failure::Other, code, std::string(kHeldBeforeSending));
        if (tooLarge_ || code == CURLE_FILESIZE_EXCEEDED) {
            return failedExchange(Failure::TooLarge, code,
                                  "the reply is over " + std::to_string(kMaxReplyBytes) + " bytes: not read");
        }
        long redirects = 0;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
            char* target = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target);
            const bool toHttp = fromHttps_ && target != nullptr && !isHttps(target) &&
                                std::string_view(target).substr(0, 5) == "http:";
            return failedExchange(
                Failure::RedirectRefused, code,
                toHttp ? "a redirect from https to http was not followed: the request would cross "
                         "the network in the clear"
                       : "a redirect was not followed: " + description);
        }
        if (code == CURLE_COULDNT_CONNECT) {
            if (auto shortage = socketShortage())
                return failedExchange(Failure::Other, code, std::move(*shortage));
        }
        return failedExchange(failureOfCurlCode(code), code, description);
    }
    http::Result result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    if (char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        result.url = effective;
    }
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        result.contentType = type;
    }
    result.body = std::move(reply_);
    return result;
}

bool CurlExchange::idleFor(std::chrono::milliseconds idle) const {
    return Clock::now() - lastData_ >= idle;
}

http::Result CurlExchange::idleFailure(std::chrono::milliseconds idle) {
    return failedExchange(Failure::TimedOut, CURLE_OPERATION_TIMEDOUT,
                          "no data for " + std::to_string(idle.count()) + " ms");
}

}  // namespace veltrane::internal
