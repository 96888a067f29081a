// What each libcurl result stands for, and the failures' names.
#include "http/CurlFailure.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::http {

// None gives an empty name, so a success adds no text where the name is printed.
std::string_view failureName(Failure failure) {
    switch (failure) {
        case Failure::None:
            return "";
        case Failure::TimedOut:
            return "timeout";
        case Failure::Refused:
            return "refused";
        case Failure::Reset:
            return "reset";
        case Failure::Tls:
            return "tls";
        case Failure::Dns:
            return "dns";
        case Failure::BadAddress:
            return "bad address";
        case Failure::RedirectRefused:
            return "redirect refused";
        case Failure::TooLarge:
            return "reply too large";
        case Failure::Other:
            return "other";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new Failure is not named.
    return "other";
}

}  // namespace veltrane::http

namespace veltrane::internal {

// CurlExchange::finish asks this last, after its own checks for a trust error, a held request, an
// oversized reply and a refused redirect.
http::Failure failureOfCurlCode(int code) {
    using http::Failure;
    switch (static_cast<CURLcode>(code)) {
        case CURLE_OK:
            return Failure::None;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::TimedOut;
        case CURLE_COULDNT_CONNECT:
            return Failure::Refused;
        // Kept apart from Refused: there no connection was made, while these can come after the
        // request has left.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return Failure::Reset;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        // Also the code that onTlsContext returns when the trust cannot be loaded.
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return Failure::Tls;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Failure::Dns;
        case CURLE_URL_MALFORMAT:
        // Here this concerns the first address: after at least one redirect, finish has already
        // answered RedirectRefused.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Failure::BadAddress;
        case CURLE_TOO_MANY_REDIRECTS:
            return Failure::RedirectRefused;
        // Covers libcurl's own size limit. When onBody stops the transfer the code is
        // CURLE_WRITE_ERROR, which would fall to Other here; finish catches that case by its
        // tooLarge_ flag.
        case CURLE_FILESIZE_EXCEEDED:
            return Failure::TooLarge;
        default:
            return Failure::Other;
    }
}

std::optional<std::string> socketShortage() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int error = errno;
    if (probe >= 0) {
        ::close(probe);
        return std::nullopt;
    }
    if (error == EMFILE)
        return "no socket could be made: every file descriptor of the process is in use (EMFILE)";
    if (error == ENFILE)
        return "no socket could be made: every file descriptor of the system is in use (ENFILE)";
    return std::nullopt;
}

}  // namespace veltrane::internal
