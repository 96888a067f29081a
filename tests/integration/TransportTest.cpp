#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTrickleBytes = 100;

std::string textOf(const std::optional<Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("<absent>");
}

// Accepts one connection, reads the request's first bytes and resets the connection.
class ResettingServer {
public:
    ResettingServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            char buffer[256];
            [[maybe_unused]] auto ignored = read(connection, buffer, sizeof buffer);
            const linger reset{1, 0};  // close with RST instead of FIN
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(connection);
        });
    }
    ~ResettingServer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/verify"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class TransportTest : public ::testing::Test {
protected:
    TransportTest() {
        auto& s = server_.server();
        s.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            method_ = request.method;
            contentType_ = request.get_header_value("Content-Type");
            body_ = request.body;
            params_ = request.params;
            response.set_content("retCode=00&R05=02", "text/plain");
        });
        s.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            method_ = request.method;
            response.set_content("retCode=GET", "text/plain");
        });
        s.Post("/status500", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content("retCode=00", "text/plain");
        });
        s.Post("/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        s.Post("/stall-before-headers", [this](const httplib::Request&, httplib::Response& response) {
            server_.waitForRelease(10s);
            response.set_content("retCode=00", "text/plain");
        });
        s.Post("/stall-mid-body", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      if (offset == 0) return sink.write("retCode=", 8);
                                                      server_.waitForRelease(10s);
                                                      return false;
                                                  });
        });
        // A byte every 50 ms for 5 s: never idle, but longer than the total timeouts used here.
        s.Post("/trickle", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      if (server_.waitForRelease(50ms)) return false;
                                                      if (offset >= kTrickleBytes) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return sink.write("x", 1);
                                                  });
        });
        s.Post("/redirect-307", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server_.url("/echo"), 307);
        });
        s.Post("/redirect-302", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server_.url("/echo"), 302);
        });
        s.Post(R"(/long/.*)", [this](const httplib::Request&, httplib::Response& response) {
            ++longRequests_;
            response.set_content("retCode=00", "text/plain");
        });
        s.Post("/redirect-ftp", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("ftp://127.0.0.1/file", 302);
        });
    }

    test::ConsoleCapture console_;
    test::TransportScope transport_;
    test::LoopbackServer server_;
    std::mutex mutex_;
    std::string method_, contentType_, body_;
    httplib::Params params_;
    std::atomic<int> longRequests_{0};
};

TEST_F(TransportTest, PostsTheBodyByteForByteWithTheFormHeader) {
    const std::string message = "T03=S%201&T04=Tea%20%26%20Cake&E61=%2B&E62=&&checktoken=abc\xC3\xA9";
    EXPECT_EQ(textOf(Veltrane::sendRequest(message, server_.url("/echo"))), "retCode=00&R05=02");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(method_, "POST");
    EXPECT_EQ(contentType_, "application/x-www-form-urlencoded");
    EXPECT_EQ(body_, message);
    EXPECT_TRUE(console_.contains("data =17 bytes\n"));
    EXPECT_TRUE(console_.contains("url =  " + server_.url("/echo") + "\n"));
    EXPECT_TRUE(console_.contains("response code =  200\n"));
}

// What the SDK escapes, a form decoder gives back exactly.
TEST_F(TransportTest, EscapedValuesReachAFormDecoderUnchanged) {
    Veltrane client("test");
    const std::string values[] = {"Tea & Cake", "x&T06=1", "1+1", "100%", "a b", "caf\xC3\xA9 \xE8\xA8\x82",
                                  "=&%+"};
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        VeltraneParams request;
        request.orderDesc = value;
        request.e61 = value;
        Veltrane::sendRequest(client.OrganizeTrxData(request), server_.url("/echo"));
        std::lock_guard lock(mutex_);
        ASSERT_EQ(params_.count("T04"), 1u);
        EXPECT_EQ(params_.find("T04")->second, value);
        EXPECT_EQ(params_.find("E61")->second, value);
        EXPECT_EQ(params_.find("T06")->second, "");
        EXPECT_EQ(params_.count("T06"), 1u) << "no field was added";
    }
}

TEST_F(TransportTest, StatusIsAValueNotAFailure) {
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/status500"))), "retCode=00");
    EXPECT_TRUE(console_.contains("response code =  500\n"));
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/missing"))), "");
    EXPECT_TRUE(console_.contains("response code =  404\n"));
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/empty"))), "");
}

TEST_F(TransportTest, FailuresBecomeSyntheticBodies) {
    ResettingServer resetting;
    const struct {
        const char* name;
        std::string url;
        const char* body;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/verify", "retCode=04"},
        {"reset", resetting.url(), "retCode=04"},
        {"empty address", "", "retCode=04"},
        {"not an address", "not a url", "retCode=04"},
        {"other scheme", "ftp://127.0.0.1/verify", "retCode=04"},
        {"file scheme", "file:///etc/passwd", "retCode=04"},
        {"redirect to another scheme", server_.url("/redirect-ftp"), "retCode=04"},
        {"stall before headers", server_.url("/stall-before-headers"), "retCode=TO"},
        {"stall mid-body", server_.url("/stall-mid-body"), "retCode=TO"},
        {"never idle, too long", server_.url("/trickle"), "retCode=TO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", c.url)), c.body);
    }
    EXPECT_TRUE(console_.contains("-1001\n"));
}

// An address longer than the library takes is refused when it is set: the exchange fails on that
// option, with the library's own code, and nothing is sent.
TEST_F(TransportTest, AnOptionTheLibraryRefusesFailsTheExchange) {
    const std::string address = server_.url("/long/" + std::string(9'000'000, 'a'));
    const http::Result result = http::CurlTransport(test::kShortTimeouts).post(address, "a=1", "text/plain");
    EXPECT_EQ(result.failure, http::Failure::Other);
    EXPECT_EQ(result.errorCode, CURLE_BAD_FUNCTION_ARGUMENT) << result.errorDescription;
    EXPECT_NE(result.errorDescription.find("refused an option"), std::string::npos)
        << result.errorDescription;
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", address)), "retCode=04");
    EXPECT_EQ(longRequests_.load(), 0);
}

TEST_F(TransportTest, IdleAndTotalTimeoutsAreSeparate) {
    const http::Result idle =
        http::CurlTransport({300ms, 10s}).post(server_.url("/stall-before-headers"), "a=1", "text/plain");
    EXPECT_EQ(idle.failure, http::Failure::TimedOut);
    EXPECT_EQ(idle.errorDescription, "no data for 300 ms");

    const http::Result total =
        http::CurlTransport({5s, 1s}).post(server_.url("/trickle"), "a=1", "text/plain");
    EXPECT_EQ(total.failure, http::Failure::TimedOut);
    EXPECT_NE(total.errorDescription.find("timed out"), std::string::npos) << total.errorDescription;

    const http::Result trickle =
        http::CurlTransport({5s, 30s}).post(server_.url("/trickle"), "a=1", "text/plain");
    EXPECT_EQ(trickle.failure, http::Failure::None) << trickle.errorDescription;
    EXPECT_EQ(trickle.body, Bytes(kTrickleBytes, 'x'));
}

TEST_F(TransportTest, RedirectsAreFollowedAsBrowsersDo) {
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/redirect-307"))), "retCode=00&R05=02");
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(method_, "POST");
        EXPECT_EQ(body_, "a=1");
    }
    EXPECT_TRUE(console_.contains("url =  " + server_.url("/echo") + "\n"));
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/redirect-302"))), "retCode=GET");
}

TEST_F(TransportTest, ConcurrentExchangesShareNothing) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Four at a time: the test server's listen backlog is five.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                if (textOf(Veltrane::sendRequest("a=1", server_.url("/status500"))) == "retCode=00") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 80);
}

TEST(CurlTransport, DefaultsAndRejectedTimeouts) {
    EXPECT_EQ(http::CurlTransport().timeouts().idle, 30s);
    EXPECT_EQ(http::CurlTransport().timeouts().total, 60s);
    EXPECT_THROW(http::CurlTransport({0ms, 1s}), std::invalid_argument);
    EXPECT_THROW(http::CurlTransport({1s, -1ms}), std::invalid_argument);
}

}  // namespace
}  // namespace veltrane
