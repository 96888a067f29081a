#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// How the sandbox reads and writes its connections. cpp-httplib gives a request only a timeout per
// read, so a client that sends a byte now and then holds a worker for as long as it likes; here the
// whole request (line, headers and body) must arrive before one deadline.
namespace veltrane::sandbox {

// One accepted connection, as cpp-httplib's request processing reads and writes it. Reads fail once
// `readDeadline` has passed or `stopping` says so. Writes are gathered and sent by finish(), or
// before a read has to wait (the "100 Continue" of a client that waits for it); a send may wait up to
// `writeTimeout` for room.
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

    // Sends what was written, the last of it held back until the connection is shut down, which
    // sends it with the FIN in one packet.
    void finish();

    // True once a read was refused because the deadline had passed.
    bool missedDeadline() const { return missedDeadline_; }

private:
    void sendWritten(int flags) const;

    int socket_;
    std::chrono::steady_clock::time_point readDeadline_;
    std::chrono::milliseconds writeTimeout_;
    std::function<bool()> stopping_;
    mutable bool missedDeadline_ = false;
    // cpp-httplib reads request lines a byte at a time.
    std::array<char, 4096> buffer_{};
    std::size_t bufferBegin_ = 0;
    std::size_t bufferEnd_ = 0;
    // cpp-httplib writes a reply's headers and its body apart: sent together, they take one packet
    // instead of two, and the client one wake-up.
    mutable std::string written_;
};

// cpp-httplib's request handling on connections that our own workers accept: each worker accepts a
// connection, serves its one request and closes it, so there is no hand-off to a pool and no queue
// beyond the kernel's backlog. A request must arrive before a deadline that starts when its worker
// accepts it.
class Server : public httplib::Server {
public:
    explicit Server(std::chrono::milliseconds requestDeadline) : requestDeadline_(requestDeadline) {}
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // cpp-httplib listens with a backlog of 5: clients that arrive together beyond that wait for a
    // retried SYN (a second or more). Listening again on the bound socket widens it.
    bool widenBacklog();
    // Starts `workers` threads on the bound socket.
    void startServing(int workers);
    // Stops accepting, cuts reads in progress short, waits for the workers and closes the socket.
    // Idempotent; not to be called from a worker.
    void stopServing();

private:
    void serve();
    void serveConnection(int socket);
    [[nodiscard]] bool stopping() const { return stopping_; }

    std::chrono::milliseconds requestDeadline_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

// Resets the connection whose request this thread is handling: no byte of a reply reaches the
// client, which sees "connection reset by peer". False when this thread handles none.
bool resetCurrentConnection();

}  // namespace veltrane::sandbox
