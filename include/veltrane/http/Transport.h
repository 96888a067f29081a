#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/export.h"

namespace veltrane::internal {
class TrustCache;
struct CurlAccess;
}  // namespace veltrane::internal

// The HTTP client the gateway client posts through. One transport is installed for the whole
// process; the default is libcurl with 30 s without data and 60 s in all per exchange.
namespace veltrane::http {

// Why an exchange failed. Only TimedOut is told apart in `retcode` ("TO"); every other failure is
// "04", and its name reaches the app in VeltraneReturnArgs::transportError.
// NOLINTBEGIN(readability-identifier-naming): public enumerators in CamelCase, as apps and custom
// transports already name them.
enum class Failure {
    None,
    TimedOut,         // "timeout": no data for the idle timeout, or the exchange over the total timeout
    Refused,          // "refused": nothing accepted the connection
    Reset,            // "reset": the connection broke off before a whole reply came
    Tls,              // "tls": the secure handshake failed, the certificate among it
    Dns,              // "dns": the host name was not found
    BadAddress,       // "bad address": not an http or https address (the empty text among them)
    RedirectRefused,  // "redirect refused": from https to http, to another scheme, or too many
    TooLarge,         // "reply too large": a reply body over kMaxReplyBytes
    Other,            // "other": anything else (the installed transport threw, out of memory, ...)
};
// NOLINTEND(readability-identifier-naming)

// The name of a failure as VeltraneReturnArgs::transportError starts with it ("" for None).
VELTRANE_EXPORT std::string_view failureName(Failure failure);

// Gateway replies are a few hundred bytes: a longer body is a failure (TooLarge), not read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

// The outcome of one exchange. An HTTP status is a value, never a failure.
struct VELTRANE_EXPORT Result {
    Failure failure = Failure::None;
    int errorCode = 0;                              // the client library's code when failure != None
    std::string errorDescription;                   // what went wrong, for a console line
    long status = 0;                                // HTTP status of the final response (after redirects)
    std::string url;                                // address of the final response
    std::string contentType;                        // of the final response, empty when none was given
    std::optional<std::vector<std::uint8_t>> body;  // the body as received; none when failed
};

// The transport every gateway client posts through.
//
// Threads: thread-safe: post() may be called from several threads at once.
// Ownership: shared: installTransport holds the installed one, and an exchange keeps the one it
// started with.
// Errors: a failed exchange is a Result with its Failure, never an exception from CurlTransport; an
// app's transport that throws is taken for Failure::Other.
// Kept names: none; the SDK's own (Veltrane::sendRequest, the kept name, posts through it).
// Example (docs/integration.md):
//     auto previous = veltrane::http::installTransport(std::make_shared<veltrane::http::CurlTransport>(
//         veltrane::http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(5)}));
//
// Cancelling: while post() waits for a reply it polls exchangeCancelled() (below), on the thread that
// called it, at least every 100 ms, and once that is true it gives up as if the exchange had timed
// out (Failure::TimedOut): whether the gateway received the request is unknown, and that is what a
// timeout means to the gateway client, which then recovers the same way. CurlTransport does so.
class VELTRANE_EXPORT Transport {
public:
    virtual ~Transport() = default;
    // POSTs `body` byte for byte with the one header "Content-Type: `contentType`" and returns when
    // the exchange has ended. The gateway client takes an exception thrown here for a failure (Other).
    virtual Result post(std::string_view url, std::string_view body, std::string_view contentType) = 0;
    // Whether post() itself asks exchangeMaySend() (below) once its connection is open, and sends
    // nothing when it says no. A transport that does not is asked by the gateway client before post().
    [[nodiscard]] virtual bool asksBeforeSending() const { return false; }
};

struct VELTRANE_EXPORT Timeouts {
    std::chrono::milliseconds idle{std::chrono::seconds(30)};   // longest wait for more data
    std::chrono::milliseconds total{std::chrono::seconds(60)};  // longest time for the exchange
};

// libcurl: http and https only, certificate verification on, a new connection for every exchange
// (the thread keeps its handles, reset between exchanges; no connection is shared between calls).
// What the exchanges of one transport share is what costs most to make again and changes nothing
// on the wire: the trusted authorities, parsed once and parsed again when their bundle file changes,
// and the TLS sessions, which a later exchange's handshake resumes (its peer was verified against the
// same authorities). Redirects are followed as browsers follow them, except that an
// exchange that starts at an https address goes on to https addresses only (RedirectRefused: the
// request would cross the network in the clear). One that starts at http may go on to https.
// A reply body over kMaxReplyBytes ends the exchange (TooLarge).
class VELTRANE_EXPORT CurlTransport : public Transport {
public:
    // Throws std::invalid_argument for a timeout that is not positive.
    explicit CurlTransport(Timeouts timeouts = {});
    // Trusts only the certificate authorities in the PEM file `certificateAuthorities` instead of
    // the system's (a private gateway, a test server). An https exchange fails (Failure::Tls) while
    // the file cannot be read.
    CurlTransport(Timeouts timeouts, const std::filesystem::path& certificateAuthorities);
    Result post(std::string_view url, std::string_view body, std::string_view contentType) override;
    [[nodiscard]] bool asksBeforeSending() const override { return true; }
    [[nodiscard]] const Timeouts& timeouts() const { return timeouts_; }

private:
    friend struct internal::CurlAccess;  // the exchange engine runs its exchanges on the same trust
    Timeouts timeouts_;
    std::shared_ptr<internal::TrustCache> trust_;
};

// A request to give up, shared between the thread that may cancel (any) and the thread whose
// exchange answers to it. Once cancelled, it stays cancelled.
class VELTRANE_EXPORT Cancellation {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    [[nodiscard]] bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// Whether the exchange on the calling thread has been cancelled: true once the Cancellation that the
// thread's asynchronous operation answers to is cancelled; always false outside one, and during an
// authorization's timeout recovery, which runs to its end so that a cancelled payment is recovered.
VELTRANE_EXPORT bool exchangeCancelled() noexcept;

// Whether the request of the exchange on the calling thread may leave. It blocks until what must come
// first is done (a payment's journal entry made durable, written meanwhile on another thread), so a
// transport asks it as late as it can: once connected, before the first byte of the request. False:
// the request must not be sent at all. Always true outside an authorization.
VELTRANE_EXPORT bool exchangeMaySend();

// Installs `transport` for every later exchange and returns the previous one; none restores the
// default CurlTransport. Thread-safe; an exchange already running keeps the transport it started with.
VELTRANE_EXPORT std::shared_ptr<Transport> installTransport(std::shared_ptr<Transport> transport);
// The installed transport (the default CurlTransport until one is installed).
VELTRANE_EXPORT std::shared_ptr<Transport> installedTransport();

}  // namespace veltrane::http
