#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How the sandbox reads and writes its connections. cpp-httplib gives a request only a timeout per
// read, so a client that sends a byte now and then holds a worker for as long as it likes; here the
// whole request (line, headers and body) must arrive before one deadline, and a connection holds a
// worker only once its headers are in.
namespace veltrane::sandbox {

// One accepted connection, as cpp-httplib's request processing reads and writes it. Reads fail once
// `readDeadline` has passed or `stopping` says so. Writes are gathered and sent by finish(), or
// before a read has to wait (the "100 Continue" of a client that waits for it); a send may wait up to
// `writeTimeout` for room.
class ConnectionStream final : public httplib::Stream {
public:
    // `received`: what was read from the socket before the stream took it.
    ConnectionStream(int socket, std::string received, std::chrono::steady_clock::time_point readDeadline,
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
    std::string buffer_;
    std::size_t bufferBegin_ = 0;
    // cpp-httplib writes a reply's headers and its body apart: sent together, they take one packet
    // instead of two, and the client one wake-up.
    mutable std::string written_;
};

// A connection whose request is on its way: what has arrived, and by when the rest must.
struct Arriving {
    int socket = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string received;
};

// cpp-httplib's request handling on connections that our own threads accept. One thread accepts
// every connection and gathers its request headers with epoll, so that connections that send
// nothing or trickle their headers cost a descriptor each and no thread; a connection whose headers
// are in goes to a worker, which serves its one request and closes it. A request must arrive whole
// before a deadline that starts when it is accepted.
class Server : public httplib::Server {
public:
    explicit Server(std::chrono::milliseconds requestDeadline) : requestDeadline_(requestDeadline) {}
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // cpp-httplib listens with a backlog of 5: clients that arrive together beyond that wait for a
    // retried SYN (a second or more). Listening again on the bound socket widens it.
    bool widenBacklog();
    // Starts the accepting thread and `workers` threads on the bound socket. Throws
    // std::runtime_error when the accepting thread's event queue cannot be made.
    void startServing(int workers);
    // Stops accepting, cuts reads in progress short, waits for the threads and closes the sockets.
    // Idempotent; not to be called from a worker.
    void stopServing();

private:
    void gather();
    void handOn(Arriving&& connection);
    void serve();
    void serveConnection(Arriving&& connection);
    [[nodiscard]] bool stopping() const { return stopping_; }

    std::chrono::milliseconds requestDeadline_;
    std::atomic<bool> stopping_{false};
    int events_ = -1;  // the accepting thread's epoll
    int wake_ = -1;    // an eventfd that stopServing() signals
    std::thread gatherer_;
    std::vector<std::thread> workers_;

    std::mutex readyMutex_;
    std::condition_variable readySignal_;
    std::deque<Arriving> ready_;  // headers in, waiting for a worker
};

// Resets the connection whose request this thread is handling: no byte of a reply reaches the
// client, which sees "connection reset by peer". False when this thread handles none.
bool resetCurrentConnection();

}  // namespace veltrane::sandbox
