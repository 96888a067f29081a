#include "veltrane/sandbox/Sandbox.h"

#include <httplib.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "Gateway.h"
#include "Pages.h"
#include "internal/ConfigurationCodec.h"
#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

// Larger bodies get HTTP 413 (cpp-httplib refuses form bodies above this size by itself).
constexpr std::size_t kMaxBodyBytes = 8192;
constexpr std::string_view kVerifyPath = "/verify";
constexpr std::string_view kOtherPath = "/other";
constexpr std::string_view kReplyType = "text/plain; charset=utf-8";
constexpr std::string_view kPageType = "text/html; charset=utf-8";

std::string numericAddress(const sockaddr_storage& address, socklen_t length, int& port) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    port = std::atoi(service);
    return host;
}

// Resets the request's connection at once: no byte of a reply reaches the client, which sees
// "connection reset by peer". cpp-httplib does not hand its socket to a handler, so it is found
// among our descriptors by its two addresses. A connect() to AF_UNSPEC aborts a TCP connection with
// a reset and leaves the descriptor to its owner, who closes it as usual.
bool resetConnection(const httplib::Request& request) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        const int fd = std::atoi(entry->path().filename().c_str());
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        int localPort = 0, peerPort = 0;
        if (numericAddress(local, localLength, localPort) != request.local_addr ||
            localPort != request.local_port ||
            numericAddress(peer, peerLength, peerPort) != request.remote_addr ||
            peerPort != request.remote_port) {
            continue;
        }
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        return connect(fd, &unspecified, sizeof unspecified) == 0;
    }
    return false;
}

// cpp-httplib listens with a backlog of 5: clients that arrive together beyond that wait for a
// retried SYN (a second or more). Listening again on the bound socket widens it.
class Server : public httplib::Server {
public:
    bool widenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

std::string hostForURL(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::vector<Merchant> defaultMerchants() {
    return {
        Merchant{"SANDBOX-TWD", "TWD", false, false, true, "3,6,12"},
        Merchant{"SANDBOX-USD", "USD", true, true, false, ""},
    };
}

struct Sandbox::Impl {
    Options options;
    Server server;
    std::thread listener;
    std::atomic<bool> listenerDone{false};
    int port = 0;
    std::string baseURL;
    std::string verifyURL;
    std::string otherURL;
    std::unique_ptr<Gateway> gateway;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    std::once_flag stopOnce;

    // Waits out a reply's delay; stop() cuts it short.
    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(stopMutex);
        stopSignal.wait_for(lock, delay, [this] { return stopping; });
    }

    void send(const Reply& reply, const httplib::Request& request, httplib::Response& response) {
        wait(reply.delay);
        if (reply.resetConnection) {
            if (resetConnection(request)) return;
            // Without the socket: headers go out, the body never does, and the connection closes.
            console::print("sandbox: could not reset the connection; closing it");
            response.set_content_provider(1, std::string(kReplyType),
                                          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        response.status = reply.httpStatus;
        response.set_content(reply.body, std::string(kReplyType));
    }

    void sendPage(const Page& page, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        if (!page.location.empty()) {
            response.set_redirect(page.location, 303);
            return;
        }
        response.status = page.httpStatus;
        response.set_content(page.html, std::string(kPageType));
    }

    void addRoutes() {
        server.Post(std::string(kVerifyPath),
                    [this](const httplib::Request& request, httplib::Response& response) {
                        send(gateway->authorize(request.body), request, response);
                    });
        server.Post(std::string(kOtherPath),
                    [this](const httplib::Request& request, httplib::Response& response) {
                        send(gateway->other(request.body), request, response);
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
        // Whatever cpp-httplib refuses itself still gets a reply the SDK can read.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
                if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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
                std::rethrow_exception(error);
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

Sandbox::Sandbox(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    if (options.threads < 1) throw std::invalid_argument("the sandbox needs at least one thread");
    if (options.port < 0 || options.port > 65535) throw std::invalid_argument("the port must be 0 to 65535");
    impl.options = std::move(options);
    const Options& o = impl.options;
    merchantsById(o.merchants);  // refuses bad merchants before anything is bound

    const int threads = o.threads;
    impl.server.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    // SO_REUSEADDR only: with the default SO_REUSEPORT a second sandbox could share a busy port.
    impl.server.set_socket_options([](socket_t sock) {
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    impl.server.set_payload_max_length(kMaxBodyBytes);
    // One request per connection, so that stop() never waits on an idle keep-alive connection.
    impl.server.set_keep_alive_max_count(1);

    if (o.port == 0) {
        impl.port = impl.server.bind_to_any_port(o.host);
    } else {
        impl.port = impl.server.bind_to_port(o.host, o.port) ? o.port : -1;
    }
    if (impl.port <= 0 || !impl.server.widenBacklog()) {
        throw std::runtime_error("the sandbox cannot listen on " + o.host + ":" + std::to_string(o.port) +
                                 " (the port is busy, or the address is not one of this machine's)");
    }
    impl.baseURL = "http://" + hostForURL(o.host) + ":" + std::to_string(impl.port);
    impl.verifyURL = impl.baseURL + std::string(kVerifyPath);
    impl.otherURL = impl.baseURL + std::string(kOtherPath);
    impl.gateway = std::make_unique<Gateway>(
        GatewaySettings{o.merchants, impl.baseURL, o.checkTokenWindow, o.slowCardDelay, o.now});
    impl.addRoutes();

    impl.listener = std::thread([&impl] {
        // A reply written after the client gave up must not raise SIGPIPE in the host process. The
        // server's worker threads are started from here and inherit the mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        impl.server.listen_after_bind();
        impl.listenerDone = true;
    });
    while (!impl.server.is_running() && !impl.listenerDone)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!impl.server.is_running()) {
        impl.listener.join();
        throw std::runtime_error("the sandbox could not start serving on " + impl.baseURL);
    }
}

Sandbox::~Sandbox() {
    stop();
}

void Sandbox::stop() {
    Impl& impl = *impl_;
    std::call_once(impl.stopOnce, [&impl] {
        {
            std::lock_guard lock(impl.stopMutex);
            impl.stopping = true;
        }
        impl.stopSignal.notify_all();
        impl.server.stop();
        impl.listener.join();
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

std::string Sandbox::merchantsJson() const {
    nlohmann::json merchants = nlohmann::json::array();
    for (const auto& m : impl_->options.merchants) {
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
    std::filesystem::create_directories(directory, error);
    const auto file = directory / "ToolKitConf.json";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << internal::configurationFileText(merchantsJson(), internal::buildConfigurationKey());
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
