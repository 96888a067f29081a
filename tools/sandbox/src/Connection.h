#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// How the sandbox reads and writes its connections. cpp-httplib gives a request only a timeout per
// read, so a client that sends a byte now and then holds a worker for as long as it likes; here the
// whole request (line, headers and body) must arrive before one deadline.
namespace veltrane::sandbox {

// One accepted connection, as cpp-httplib's request processing reads and writes it. Reads fail once
// `readDeadline` has passed or `stopping` says so; each write may wait up to `writeTimeout` for room.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int socket, std::chrono::steady_clock::time_point readDeadline,
                     std::chrono::milliseconds writeTimeout, std::function<bool()> stopping);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* data, std::size_t size) override;
    ssize_t write(const char* data, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return socket_; }

    // True once a read was refused because the deadline had passed.
    bool missedDeadline() const { return missedDeadline_; }

private:
    int socket_;
    std::chrono::steady_clock::time_point readDeadline_;
    std::chrono::milliseconds writeTimeout_;
    std::function<bool()> stopping_;
    mutable bool missedDeadline_ = false;
    // cpp-httplib reads request lines a byte at a time.
    std::array<char, 4096> buffer_{};
    std::size_t bufferBegin_ = 0;
    std::size_t bufferEnd_ = 0;
};

// cpp-httplib's server with one request per connection, each read under a deadline that starts when
// a worker takes the connection.
class Server : public httplib::Server {
public:
    explicit Server(std::chrono::milliseconds requestDeadline) : requestDeadline_(requestDeadline) {}

    // cpp-httplib listens with a backlog of 5: clients that arrive together beyond that wait for a
    // retried SYN (a second or more). Listening again on the bound socket widens it.
    bool widenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    std::chrono::milliseconds requestDeadline_;
};

// Resets the connection whose request this thread is handling: no byte of a reply reaches the
// client, which sees "connection reset by peer". False when this thread handles none.
bool resetCurrentConnection();

}  // namespace veltrane::sandbox
