#include "Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// How often a read waiting for a slow client looks whether the sandbox is stopping.
constexpr std::chrono::milliseconds kStopCheckInterval{100};
// How long a write may wait for a client that does not read its reply.
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// How long the accepting thread waits before accepting again after accept() failed for want of
// resources.
constexpr std::chrono::milliseconds kAcceptRetryInterval{10};
// Headers longer than this go to a worker unfinished, for cpp-httplib to refuse.
constexpr std::size_t kMaxGathered = 65536;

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

bool headersIn(std::string_view received) {
    return received.find("\r\n\r\n") != std::string_view::npos ||
           received.find("\n\n") != std::string_view::npos || received.size() > kMaxGathered;
}

enum class Gathered { Waiting, HeadersIn, Closed };

// Reads what the connection has sent so far without waiting.
Gathered gatherMore(Arriving& connection) {
    std::array<char, 4096> data{};
    for (;;) {
        const ssize_t count = receive(connection.socket, data.data(), data.size());
        if (count > 0) {
            connection.received.append(data.data(), static_cast<std::size_t>(count));
            if (headersIn(connection.received)) return Gathered::HeadersIn;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Gathered::Waiting;
        } else {
            // Closed or failed: a request begun still gets cpp-httplib's answer.
            return connection.received.empty() ? Gathered::Closed : Gathered::HeadersIn;
        }
    }
}

void reportLate(std::chrono::milliseconds requestDeadline) {
    console::print("sandbox: closed a connection whose request did not arrive within " +
                   std::to_string(requestDeadline.count()) + " ms");
}

}  // namespace

ConnectionStream::ConnectionStream(int socket, std::string received, Clock::time_point readDeadline,
                                   std::chrono::milliseconds writeTimeout, std::function<bool()> stopping)
    : socket_(socket),
      readDeadline_(readDeadline),
      writeTimeout_(writeTimeout),
      stopping_(std::move(stopping)),
      buffer_(std::move(received)) {}

bool ConnectionStream::is_readable() const {
    if (bufferBegin_ < buffer_.size()) return true;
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
    if (size == 1 && bufferBegin_ < buffer_.size()) {
        *data = buffer_[bufferBegin_++];
        return 1;
    }
    if (bufferBegin_ == buffer_.size()) {
        buffer_.clear();
        bufferBegin_ = 0;
        std::array<char, 4096> chunk{};
        // The request is usually there already: wait only when it is not.
        ssize_t received = receive(socket_, chunk.data(), chunk.size());
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!is_readable()) return -1;
            received = receive(socket_, chunk.data(), chunk.size());
        }
        if (received <= 0) return received;
        buffer_.assign(chunk.data(), static_cast<std::size_t>(received));
    }
    const std::size_t count = std::min(size, buffer_.size() - bufferBegin_);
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
    const int listening = svr_sock_;
    events_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event listen{EPOLLIN, {.fd = listening}};
    epoll_event wake{EPOLLIN, {.fd = wake_}};
    const int flags = ::fcntl(listening, F_GETFL);
    if (events_ < 0 || wake_ < 0 || flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::epoll_ctl(events_, EPOLL_CTL_ADD, listening, &listen) != 0 ||
        ::epoll_ctl(events_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        stopServing();
        throw std::runtime_error("the sandbox cannot watch its connections: " + reason);
    }
    gatherer_ = std::thread([this] { gather(); });
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(); });
}

void Server::stopServing() {
    stopping_ = true;
    // Taken once, so that no worker between its look at stopping_ and its wait misses the signal.
    { const std::lock_guard lock(readyMutex_); }
    readySignal_.notify_all();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
    if (gatherer_.joinable()) gatherer_.join();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    for (const auto& waiting : ready_) ::close(waiting.socket);
    ready_.clear();
    for (int* descriptor : {&events_, &wake_}) {
        if (*descriptor >= 0) ::close(*descriptor);
        *descriptor = -1;
    }
    const int listening = svr_sock_.exchange(INVALID_SOCKET);
    if (listening != INVALID_SOCKET) ::close(listening);
}

// The accepting thread: takes every new connection and keeps it until its headers are in or its
// deadline has passed. Deadlines follow the order of acceptance, so the oldest is the next due.
void Server::gather() {
    struct Gathering {
        Arriving connection;
        std::uint64_t serial = 0;
    };
    std::unordered_map<int, Gathering> gathering;
    std::deque<std::pair<std::uint64_t, int>> byAge;
    std::uint64_t nextSerial = 0;
    const int listening = svr_sock_;

    const auto forget = [&](int socket) {
        ::epoll_ctl(events_, EPOLL_CTL_DEL, socket, nullptr);
        gathering.erase(socket);
    };
    const auto acceptAll = [&] {
        for (;;) {
            const int socket = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: let workers finish before trying again.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    std::this_thread::sleep_for(kAcceptRetryInterval);
                return;
            }
            Arriving connection{socket, Clock::now() + requestDeadline_, {}};
            const Gathered gathered = gatherMore(connection);
            epoll_event watch{EPOLLIN | EPOLLRDHUP, {.fd = socket}};
            if (gathered == Gathered::HeadersIn) {
                handOn(std::move(connection));
            } else if (gathered == Gathered::Closed ||
                       ::epoll_ctl(events_, EPOLL_CTL_ADD, socket, &watch) != 0) {
                ::close(socket);
            } else {
                const std::uint64_t serial = nextSerial++;
                gathering[socket] = Gathering{std::move(connection), serial};
                byAge.emplace_back(serial, socket);
            }
        }
    };

    std::array<epoll_event, 256> ready{};
    while (!stopping()) {
        const auto now = Clock::now();
        int timeout = -1;
        while (!byAge.empty()) {
            const auto [serial, socket] = byAge.front();
            const auto found = gathering.find(socket);
            if (found == gathering.end() || found->second.serial != serial) {
                byAge.pop_front();
                continue;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(found->second.connection.deadline - now);
            if (left > std::chrono::milliseconds::zero()) {
                timeout = static_cast<int>(left.count());
                break;
            }
            reportLate(requestDeadline_);
            forget(socket);
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            byAge.pop_front();
        }
        const int count = ::epoll_wait(events_, ready.data(), static_cast<int>(ready.size()), timeout);
        for (int i = 0; i < count; ++i) {
            const int socket = ready[static_cast<std::size_t>(i)].data.fd;
            if (socket == listening) {
                acceptAll();
                continue;
            }
            const auto found = gathering.find(socket);
            if (found == gathering.end()) continue;  // the wake-up
            const Gathered gathered = gatherMore(found->second.connection);
            if (gathered == Gathered::Waiting) continue;
            Arriving connection = std::move(found->second.connection);
            forget(socket);
            if (gathered == Gathered::HeadersIn)
                handOn(std::move(connection));
            else
                ::close(socket);
        }
    }
    for (const auto& [socket, waiting] : gathering) ::close(socket);
}

void Server::handOn(Arriving&& connection) {
    {
        const std::lock_guard lock(readyMutex_);
        ready_.push_back(std::move(connection));
    }
    readySignal_.notify_one();
}

void Server::serve() {
    for (;;) {
        Arriving connection;
        {
            std::unique_lock lock(readyMutex_);
            readySignal_.wait(lock, [this] { return stopping() || !ready_.empty(); });
            if (stopping()) return;
            connection = std::move(ready_.front());
            ready_.pop_front();
        }
        serveConnection(std::move(connection));
    }
}

void Server::serveConnection(Arriving&& connection) {
    const int socket = connection.socket;
    const CurrentConnection current(socket);
    ConnectionStream stream(socket, std::move(connection.received), connection.deadline, kWriteTimeout,
                            [this] { return stopping(); });
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    if (stream.missedDeadline()) reportLate(requestDeadline_);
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
