#include "Connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// How often a read waiting for a slow client looks whether the sandbox is stopping.
constexpr std::chrono::milliseconds kStopCheckInterval{100};
// How long a write may wait for a client that does not read its reply.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// The connection this thread is serving, for a handler that resets it.
thread_local int currentConnection = -1;

class CurrentConnection {
public:
    explicit CurrentConnection(int socket) { currentConnection = socket; }
    ~CurrentConnection() { currentConnection = -1; }
    CurrentConnection(const CurrentConnection&) = delete;
    CurrentConnection& operator=(const CurrentConnection&) = delete;
};

// Waits up to `timeout` for `events` on the socket; false on timeout or error.
bool waitFor(int socket, short events, std::chrono::milliseconds timeout) {
    pollfd entry{socket, events, 0};
    int ready = 0;
    do {
        ready =
            ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void numericAddress(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return;
    }
    ip = host;
    port = std::atoi(service);
}

}  // namespace

ConnectionStream::ConnectionStream(int socket, Clock::time_point readDeadline,
                                   std::chrono::milliseconds writeTimeout, std::function<bool()> stopping)
    : socket_(socket),
      readDeadline_(readDeadline),
      writeTimeout_(writeTimeout),
      stopping_(std::move(stopping)) {}

bool ConnectionStream::is_readable() const {
    if (bufferBegin_ < bufferEnd_) return true;
    for (;;) {
        if (stopping_()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            missedDeadline_ = true;
            return false;
        }
        // Readable also means closed or failed: the read then says which.
        if (waitFor(socket_, POLLIN, std::min(left, kStopCheckInterval))) return true;
    }
}

bool ConnectionStream::is_writable() const {
    return waitFor(socket_, POLLOUT, writeTimeout_);
}

ssize_t ConnectionStream::read(char* data, std::size_t size) {
    if (bufferBegin_ == bufferEnd_) {
        if (!is_readable()) return -1;
        ssize_t received = 0;
        do {
            received = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0) return received;
        bufferBegin_ = 0;
        bufferEnd_ = static_cast<std::size_t>(received);
    }
    const std::size_t count = std::min(size, bufferEnd_ - bufferBegin_);
    std::memcpy(data, buffer_.data() + bufferBegin_, count);
    bufferBegin_ += count;
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* data, std::size_t size) {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
        // A client that went away must not raise SIGPIPE in the host process.
        sent = ::send(socket_, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        numericAddress(address, length, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        numericAddress(address, length, ip, port);
}

bool Server::widenBacklog() {
    return ::listen(svr_sock_, SOMAXCONN) == 0;
}

bool Server::process_and_close_socket(socket_t sock) {
    bool served = false;
    if (!stopping()) {
        const CurrentConnection current(sock);
        ConnectionStream stream(sock, Clock::now() + requestDeadline_, kWriteTimeout,
                                [this] { return stopping(); });
        bool closed = false;
        served = process_request(stream, /*close_connection=*/true, closed, nullptr);
        if (stream.missedDeadline()) {
            console::print("sandbox: closed a connection whose request did not arrive within " +
                           std::to_string(requestDeadline_.count()) + " ms");
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

bool resetCurrentConnection() {
    if (currentConnection < 0) return false;
    // A connect() to AF_UNSPEC aborts a TCP connection with a reset and leaves the descriptor open
    // for process_and_close_socket to close as usual.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(currentConnection, &unspecified, sizeof unspecified) == 0;
}

}  // namespace veltrane::sandbox
