#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace veltrane::test {

// A cpp-httplib server on 127.0.0.1 and a free port, listening from construction until
// destruction (stop and join). Register handlers on server() before the first request.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    std::string url(std::string_view path) const;

    // Handlers that stall wait here; released at destruction so the server stops at once.
    bool waitForRelease(std::chrono::milliseconds atMost);

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 on which nothing listens.
int refusedPort();

}  // namespace veltrane::test
