#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace veltrane::test {

// A self-signed certificate for 127.0.0.1 and its key, made for one test, as PEM files.
class TestCertificate {
public:
    TestCertificate();
    // The certificate is its own authority: the file to trust.
    const std::filesystem::path& certificate() const { return certificate_; }
    const std::filesystem::path& key() const { return key_; }

private:
    TempDir directory_;
    std::filesystem::path certificate_;
    std::filesystem::path key_;
};

// A cpp-httplib server on 127.0.0.1 (or another loopback address: a second origin) and a free port,
// listening from construction until destruction (stop and join). Register handlers on server()
// before the first request.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string host = "127.0.0.1");
    // An https server with `certificate`.
    explicit LoopbackServer(const TestCertificate& certificate);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    int port() const { return port_; }
    std::string url(std::string_view path) const;

    // Handlers that stall wait here; released at destruction so the server stops at once.
    bool waitForRelease(std::chrono::milliseconds atMost);

private:
    void start();

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 on which nothing listens.
int refusedPort();

}  // namespace veltrane::test
