#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP client the gateway client posts through. One transport is installed for the whole
// process; the default is libcurl with 30 s without data and 60 s in all per exchange.
namespace veltrane::http {

enum class Failure {
    None,
    TimedOut,  // no data for the idle timeout, or the whole exchange over the total timeout
    Other,     // refused, reset, name lookup, TLS, malformed URL, scheme other than http(s), ...
};

// The outcome of one exchange. An HTTP status is a value, never a failure.
struct Result {
    Failure failure = Failure::None;
    int errorCode = 0;             // the client library's code when failure != None
    std::string errorDescription;  // what went wrong, for a console line
    long status = 0;               // HTTP status of the final response (after redirects)
    std::string url;               // address of the final response
    std::string contentType;       // of the final response, empty when none was given
    std::optional<std::vector<std::uint8_t>> body;  // the body as received; none when failed
};

// Thread-safe: post() may be called from several threads at once.
class Transport {
public:
    virtual ~Transport() = default;
    // POSTs `body` byte for byte with the one header "Content-Type: `contentType`" and returns when
    // the exchange has ended.
    virtual Result post(std::string_view url, std::string_view body, std::string_view contentType) = 0;
};

struct Timeouts {
    std::chrono::milliseconds idle{std::chrono::seconds(30)};   // longest wait for more data
    std::chrono::milliseconds total{std::chrono::seconds(60)};  // longest time for the exchange
};

// libcurl, a new handle for every exchange (nothing shared between calls): http and https only
// (redirects included, followed as browsers follow them), certificate verification on.
class CurlTransport : public Transport {
public:
    // Throws std::invalid_argument for a timeout that is not positive.
    explicit CurlTransport(Timeouts timeouts = {});
    Result post(std::string_view url, std::string_view body, std::string_view contentType) override;
    const Timeouts& timeouts() const { return timeouts_; }

private:
    Timeouts timeouts_;
};

// Installs `transport` for every later exchange and returns the previous one; none restores the
// default CurlTransport. Thread-safe; an exchange already running keeps the transport it started with.
std::shared_ptr<Transport> installTransport(std::shared_ptr<Transport> transport);
// The installed transport (the default CurlTransport until one is installed).
std::shared_ptr<Transport> installedTransport();

}  // namespace veltrane::http
