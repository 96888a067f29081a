#include "veltrane/sandbox/Sandbox.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Connection.h"
#include "Gateway.h"
#include "Pages.h"
#include "configuration/ConfigurationCodec.h"
#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

// Larger bodies get HTTP 413, whatever their type and transfer encoding.
constexpr std::size_t kMaxBodyBytes = 8192;
constexpr std::string_view kVerifyPath = "/verify";
constexpr std::string_view kOtherPath = "/other";
constexpr std::string_view kReplyType = "text/plain; charset=utf-8";
// Marks an error reply whose body is empty on purpose: send sets it and the error handler looks
// for it.
constexpr const char* kLostReplyHeader = "X-Sandbox-Lost-Reply";
constexpr std::string_view kPageType = "text/html; charset=utf-8";

// An IPv6 address needs brackets in front of a port: "::1" becomes "[::1]", while names and IPv4
// addresses hold no colon and stay as they are.
std::string hostForURL(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Whether the request's body length is not one sure value: Content-Length given with chunked
// encoding, or given twice (or as a list) with different values.
bool lengthIsAmbiguous(const httplib::Request& request) {
    const auto lengths = request.headers.equal_range("Content-Length");
    if (lengths.first == lengths.second) return false;
    if (request.has_header("Transfer-Encoding")) return true;
    std::string_view first;
    for (auto header = lengths.first; header != lengths.second; ++header) {
        std::string_view values = header->second;
        while (!values.empty()) {
            const std::size_t comma = values.find(',');
            std::string_view value = values.substr(0, comma);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (first.empty()) first = value;
            if (value != first) return true;
            values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
        }
    }
    return false;
}

// A gateway request's body, read without cpp-httplib's own form parsing: the gateway decodes the
// form itself. None when the reply is an HTTP error: cpp-httplib has set the status of a body it
// could not read (400, or 413 for a declared length over the cap), and a body over the cap in any
// other form gets 413 here.
std::optional<std::string> readBody(const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
    // A multipart body holds no form the gateway reads: its parts are read and dropped.
    if (request.is_multipart_form_data()) {
        // Gives an empty body rather than none, so the gateway is still asked and writes the reply
        // itself.
        const bool read = reader([](const httplib::MultipartFormData&) { return true; },
                                 [](const char*, std::size_t) { return true; });
        return read ? std::optional<std::string>(std::in_place) : std::nullopt;
    }
    std::string body;
    bool tooLarge = false;
    // Read to the end even past the cap, so that a client still sending gets the 413.
    const bool read = reader([&](const char* data, std::size_t size) {
        // Once set, the flag stays set; otherwise a small later piece could be appended after a
        // dropped one. With 8000 bytes held, a piece of 500 makes 8500 and trips it, and a
        // following 100 is dropped too. The body therefore never holds more than kMaxBodyBytes.
        tooLarge = tooLarge || body.size() + size > kMaxBodyBytes;
        if (!tooLarge) body.append(data, size);
        // Returning false would make cpp-httplib stop reading and report a failed read.
        return true;
    });
    if (!read) return std::nullopt;
    if (tooLarge) {
        response.status = 413;
        return std::nullopt;
    }
    return body;
}

}  // namespace

// The three flags are, in order, trxToken, isAE and cvc2. Between them the two merchants have each
// flag once on and once off, and only the first has an installment list.
std::vector<Merchant> defaultMerchants() {
    return {
        Merchant{"SANDBOX-TWD", "TWD", false, false, true, "3,6,12"},
        Merchant{"SANDBOX-USD", "USD", true, true, false, ""},
    };
}

struct Sandbox::Impl {
    // The server takes its deadline from the member, as `o` has been moved from by then. That
    // works only while `options` is declared before `server`, because members are initialized in
    // order of declaration.
    explicit Impl(Options o) : options(std::move(o)), server(options.requestDeadline) {}

    Options options;
    Server server;
    int port = 0;
    std::string baseURL;
    std::string verifyURL;
    std::string otherURL;
    // Made after the port is bound, because it needs the base URL, and before serving starts,
    // because the handlers use it unchecked. As a later member it is destroyed before `server`, so
    // serving has to be stopped before Impl goes.
    std::unique_ptr<Gateway> gateway;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    // Guarded by stopMutex; once true it stays true.
    bool stopping = false;
    std::once_flag stopOnce;

    // Waits out a reply's delay; stop() cuts it short.
    void wait(std::chrono::milliseconds delay) {
        // Runs on the thread that handles the request, which is taken up for the whole delay. The
        // predicate ignores spurious wake-ups and returns at once when stop() has already run.
        std::unique_lock lock(stopMutex);
        stopSignal.wait_for(lock, delay, [this] { return stopping; });
    }

    // The checks go from the most drastic effect to the plain reply: the delay applies to all of
    // them, a reset makes status and body irrelevant, and a truncated reply still carries its
    // status.
    void send(const Reply& reply, httplib::Response& response) {
        if (reply.delay > std::chrono::milliseconds::zero()) wait(reply.delay);
        if (reply.resetConnection) {
            if (resetCurrentConnection()) return;
            // Without the socket: headers go out, the body never does, and the connection closes.
            console::print("sandbox: could not reset the connection; closing it");
            response.set_content_provider(1, std::string(kReplyType),
                                          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        response.status = reply.httpStatus;
        // A lost reply's empty error body stays empty.
        if (reply.httpStatus >= 400 && reply.body.empty()) response.set_header(kLostReplyHeader, "1");
        // The declared length is the full one but only half is written before the provider gives
        // up, so the client sees the connection close early. For a body of 11 bytes it is told 11
        // and gets 5.
        if (reply.truncated) {
            response.set_content_provider(
                reply.body.size(), std::string(kReplyType),
                [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size() / 2);
                    return false;
                });
            return;
        }
        response.set_content(reply.body, std::string(kReplyType));
    }

    static void sendPage(const Page& page, httplib::Response& response) {
        // The same address shows something else once the challenge is answered, so a stored copy
        // would be stale.
        response.set_header("Cache-Control", "no-store");
        if (!page.location.empty()) {
            // A page with a location is only a redirect, and its status and HTML go unused. 303
            // makes the browser fetch the target with GET even after a POST, so a reload does not
            // post the answer again.
            response.set_redirect(page.location, 303);
            return;
        }
        response.status = page.httpStatus;
        response.set_content(page.html, std::string(kPageType));
    }

    void addRoutes() {
        server.Post(std::string(kVerifyPath),
                    [this](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
                        if (const auto body = readBody(request, response, reader))
                            send(gateway->authorize(*body), response);
                    });
        server.Post(std::string(kOtherPath),
                    [this](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
                        if (const auto body = readBody(request, response, reader))
                            send(gateway->other(*body), response);
                    });
        server.Get(std::string(kChallengePath), [this](const httplib::Request& request,
                                                       httplib::Response& response) {
            sendPage(gateway->challengePage(request.get_param_value("checktoken"),
                                            pageLanguage(request.get_header_value("Accept-Language"))),
                     response);
        });
        server.Post(std::string(kChallengePath),
                    [this](const httplib::Request& request, httplib::Response& response) {
                        sendPage(gateway->answerChallenge(request.get_param_value("checktoken"),
                                                          request.get_param_value("answer") == "approve"),
                                 response);
                    });
        server.Get(
            std::string(kReturnPath), [this](const httplib::Request& request, httplib::Response& response) {
                sendPage(gateway->returnPage(request.get_param_value("checktoken"),
                                             pageLanguage(request.get_header_value("Accept-Language"))),
                         response);
            });
        // A request whose length two readers could take differently (two Content-Length headers that
        // disagree, or a length beside chunked encoding) is refused before its body is read, as a
        // gateway's front end would: the request it would see is not sure to be the one sent.
        server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
            if (!lengthIsAmbiguous(request)) return httplib::Server::HandlerResponse::Unhandled;
            response.status = 400;
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
        // Whatever cpp-httplib refuses itself still gets a reply the SDK can read.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
                if (!response.body.empty() || response.has_header(kLostReplyHeader))
                    return httplib::Server::HandlerResponse::Unhandled;
                const std::string text =
                    response.status == 413
                        ? "retCode=" + std::string(code::kBodyTooLarge) + "&resultCode=body over " +
                              std::to_string(kMaxBodyBytes) + " bytes"
                    : response.status == 404 || response.status == 405
                        ? "retCode=" + std::string(code::kNoSuchAddress) + "&resultCode=no such address"
                        : "retCode=" + std::string(code::kGatewayError) + "&resultCode=HTTP " +
                              std::to_string(response.status);
                console::print("sandbox =>", text);
                response.set_content(text, std::string(kReplyType));
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                        std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(std::move(error));
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            console::print("sandbox failed:", what);
            response.status = 500;
            response.set_content("retCode=" + std::string(code::kGatewayError) + "&resultCode=gateway error",
                                 std::string(kReplyType));
        });
    }
};

Sandbox::Sandbox(Options options) {
    if (options.threads < 1) throw std::invalid_argument("the sandbox needs at least one thread");
    if (options.port < 0 || options.port > 65535) throw std::invalid_argument("the port must be 0 to 65535");
    if (options.requestDeadline <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("the request deadline must be above zero");
    merchantsById(options.merchants);  // refuses bad merchants before anything is bound
    impl_ = std::make_unique<Impl>(std::move(options));
    Impl& impl = *impl_;
    // The parameter has been moved from, so everything below reads the options held by Impl.
    const Options& o = impl.options;

    // The socket option counts whole seconds, so the deadline is rounded up: 1500 ms gives 2 and
    // 200 ms gives 1. Rounding down would turn the latter into 0.
    const auto deferSeconds = static_cast<int>(std::max<std::chrono::seconds::rep>(
        std::chrono::ceil<std::chrono::seconds>(o.requestDeadline).count(), 1));
    // Has to come before the bind, because cpp-httplib runs this callback while it creates the
    // listening socket.
    impl.server.set_socket_options([deferSeconds](socket_t sock) {
        // SO_REUSEADDR only: with the default SO_REUSEPORT a second sandbox could share a busy port.
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A client that connects and sends nothing is not handed to a worker for a while.
        setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
        // Accepted connections inherit it: a reply's headers and body go out without waiting for
        // an acknowledgement in between.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    });
    // Covers bodies with a declared length, and the challenge form, which does not go through
    // readBody; readBody applies the same cap to the rest.
    impl.server.set_payload_max_length(kMaxBodyBytes);

    // Port 0 asks the system for any free port, and the number it picked is kept. A failed bind to
    // a given port becomes -1, so one check below serves both ways.
    if (o.port == 0) {
        impl.port = impl.server.bind_to_any_port(o.host);
    } else {
        impl.port = impl.server.bind_to_port(o.host, o.port) ? o.port : -1;
    }
    // The backlog is only widened once a port is bound, since || stops at the first failure.
    if (impl.port <= 0 || !impl.server.widenBacklog()) {
        throw std::runtime_error("the sandbox cannot listen on " + o.host + ":" + std::to_string(o.port) +
                                 " (the port is busy, or the address is not one of this machine's)");
    }
    // Uses the port really bound, as o.port may be 0. The Gateway below gets this URL too.
    impl.baseURL = "http://" + hostForURL(o.host) + ":" + std::to_string(impl.port);
    impl.verifyURL = impl.baseURL + std::string(kVerifyPath);
    impl.otherURL = impl.baseURL + std::string(kOtherPath);
    impl.gateway = std::make_unique<Gateway>(
        GatewaySettings{o.merchants, impl.baseURL, o.checkTokenWindow, o.slowCardDelay, o.now});
    impl.addRoutes();

    impl.server.startServing(o.threads);
}

Sandbox::~Sandbox() {
    stop();
}

// May be called repeatedly and from several threads: one call does the work, and calls arriving
// meanwhile wait until it is done.
void Sandbox::stop() {
    Impl& impl = *impl_;
    std::call_once(impl.stopOnce, [&impl] {
        {
            // The flag changes under the mutex that wait() holds while it checks it. Otherwise the
            // change could fall between that check and the sleep, and the delayed reply would miss
            // the signal.
            std::lock_guard lock(impl.stopMutex);
            impl.stopping = true;
        }
        // Comes before stopServing so that handlers sitting in a delay can finish at once.
        impl.stopSignal.notify_all();
        impl.server.stopServing();
    });
}

int Sandbox::port() const {
    return impl_->port;
}
const std::string& Sandbox::verifyReqURL() const {
    return impl_->verifyURL;
}
const std::string& Sandbox::otherReqURL() const {
    return impl_->otherURL;
}

// Writes the member names plainMerchants reads, plus this sandbox's two URLs, which differ from
// run to run when the port is 0.
std::string Sandbox::merchantsJson() const {
    nlohmann::json merchants = nlohmann::json::array();
    for (const auto& m : impl_->options.merchants) {
        // nlohmann::json makes an object from a brace list when each item is a pair starting with
        // a string.
        nlohmann::json entry = {{"MerID", m.merchantId},
                                {"Currency", m.currency},
                                {"VerifyReqURL", impl_->verifyURL},
                                {"OtherReqURL", impl_->otherURL},
                                {"TrxToken", m.trxToken},
                                {"IsAE", m.isAE},
                                {"CVC2", m.cvc2}};
        if (!m.installment.empty()) entry["Installment"] = m.installment;
        merchants.push_back(std::move(entry));
    }
    return merchants.dump(2);
}

std::filesystem::path Sandbox::writeConfiguration(const std::filesystem::path& directory) const {
    std::error_code error;
    // The error is not looked at here: if the directory is missing, the file cannot be opened and
    // the check after the write throws.
    std::filesystem::create_directories(directory, error);
    auto file = directory / "ToolKitConf.json";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << internal::configurationFileText(merchantsJson(), internal::configurationKeyInUse());
    // Flushing first brings out errors of the buffered write, such as a full disk; a failed open
    // is caught here as well.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::optional<Order> Sandbox::order(std::string_view merchantId, std::string_view orderNo) const {
    return impl_->gateway->order(merchantId, orderNo);
}

std::size_t Sandbox::requestCount(RequestKind kind) const {
    return impl_->gateway->requestCount(kind);
}

}  // namespace veltrane::sandbox
