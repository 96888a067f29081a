#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// How often a read waiting for a slow client looks whether the sandbox is stopping.
constexpr std::chrono::milliseconds kStopCheckInterval{100};
// How long a write may wait for a client that does not read its reply.
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// How long a worker waits before accepting again after accept() failed for want of resources.
constexpr std::chrono::milliseconds kAcceptRetryInterval{10};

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

ssize_t receive(int socket, char* data, std::size_t size) {
    ssize_t received = 0;
    do {
        received = ::recv(socket, data, size, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return received;
}

ssize_t transmit(int socket, const char* data, std::size_t size, int flags) {
    ssize_t sent = 0;
    do {
        // A client that went away must not raise SIGPIPE in the host process.
        sent = ::send(socket, data, size, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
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
    // The client may be waiting for what was written before it sends more.
    if (!written_.empty()) sendWritten(0);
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
    // The request line and headers come a byte at a time: no call to copy one.
    if (size == 1 && bufferBegin_ < bufferEnd_) {
        *data = buffer_[bufferBegin_++];
        return 1;
    }
    if (bufferBegin_ == bufferEnd_) {
        // The request is usually there already: wait only when it is not.
        ssize_t received = receive(socket_, buffer_.data(), buffer_.size());
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!is_readable()) return -1;
            received = receive(socket_, buffer_.data(), buffer_.size());
        }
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
    written_.append(data, size);
    return static_cast<ssize_t>(size);
}

// Gives up on a client that takes nothing for the write timeout.
void ConnectionStream::sendWritten(int flags) const {
    std::string_view rest = written_;
    while (!rest.empty()) {
        const ssize_t sent = transmit(socket_, rest.data(), rest.size(), flags);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!is_writable()) break;
        } else if (sent <= 0) {
            break;
        } else {
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    written_.clear();
}

void ConnectionStream::finish() {
    sendWritten(MSG_MORE);
}

// cpp-httplib asks for both addresses of every request, but nothing in the sandbox reads them: each
// would cost a request a system call and a getnameinfo.
void ConnectionStream::get_remote_ip_and_port(std::string& /*ip*/, int& /*port*/) const {}

void ConnectionStream::get_local_ip_and_port(std::string& /*ip*/, int& /*port*/) const {}

bool Server::widenBacklog() {
    return ::listen(svr_sock_, SOMAXCONN) == 0;
}

Server::~Server() {
    stopServing();
}

void Server::startServing(int workers) {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(); });
}

void Server::stopServing() {
    stopping_ = true;
    const int listening = svr_sock_;
    // Wakes every worker blocked in accept(); the socket is closed once none can use it.
    if (listening != INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    if (listening != INVALID_SOCKET && svr_sock_.exchange(INVALID_SOCKET) != INVALID_SOCKET)
        ::close(listening);
}

void Server::serve() {
    while (!stopping()) {
        const int socket = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
            serveConnection(socket);
        } else if (errno != EINTR && errno != ECONNABORTED && !stopping()) {
            // Out of descriptors or memory: let others finish before trying again.
            std::this_thread::sleep_for(kAcceptRetryInterval);
        }
    }
}

void Server::serveConnection(int socket) {
    const CurrentConnection current(socket);
    ConnectionStream stream(socket, Clock::now() + requestDeadline_, kWriteTimeout,
                            [this] { return stopping(); });
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    if (stream.missedDeadline()) {
        console::print("sandbox: closed a connection whose request did not arrive within " +
                       std::to_string(requestDeadline_.count()) + " ms");
    }
    stream.finish();
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

bool resetCurrentConnection() {
    if (currentConnection < 0) return false;
    // A connect() to AF_UNSPEC aborts a TCP connection with a reset and leaves the descriptor open
    // for serveConnection to close as usual.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(currentConnection, &unspecified, sizeof unspecified) == 0;
}

}  // namespace veltrane::sandbox
