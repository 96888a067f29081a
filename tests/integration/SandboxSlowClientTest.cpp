// Clients that connect and send nothing, or send their request a little at a time: they must not
// keep payments from going through, and each loses its connection at the request deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "SandboxClient.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sandbox::Sandbox;
namespace card = sandbox::card;
namespace status = sandbox::status;

constexpr std::string_view kMerchant = "SANDBOX-TWD";

// A raw TCP connection to the sandbox that sends what it is given, when it is given.
class RawConnection {
public:
    explicit RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            socket_ >= 0 && ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (socket_ >= 0) ::close(socket_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view text) {
        return ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What arrives within `within`: until `until` has arrived, or the sandbox closes the connection.
    std::string receive(std::string_view until, std::chrono::milliseconds within) {
        std::string received;
        const auto deadline = Clock::now() + within;
        while (until.empty() || received.find(until) == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd entry{socket_, POLLIN, 0};
            if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            char data[4096];
            const ssize_t count = ::recv(socket_, data, sizeof data, 0);
            if (count <= 0) break;
            received.append(data, static_cast<std::size_t>(count));
        }
        return received;
    }
    // True once the sandbox has answered or closed the connection; never waits.
    bool closedByPeer() const {
        char byte = 0;
        const ssize_t received = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int socket_;
    bool connected_ = false;
};

constexpr std::string_view kRequestHead = "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Sends one more header line to each connection every `interval` until stopped, as a client that
// never finishes its headers.
class HeaderTrickle {
public:
    HeaderTrickle(std::vector<std::unique_ptr<RawConnection>>& connections,
                  std::chrono::milliseconds interval)
        : thread_([&connections, interval, this] {
              for (int line = 0; !stop_; ++line) {
                  for (auto& connection : connections)
                      connection->send("X-Line-" + std::to_string(line) + ": x\r\n");
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~HeaderTrickle() {
        stop_ = true;
        thread_.join();
    }
    HeaderTrickle(const HeaderTrickle&) = delete;
    HeaderTrickle& operator=(const HeaderTrickle&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Many more slow connections than the sandbox once had workers (8): idle sockets and header
// trickles held open while payments go through the SDK. The SDK's transport gives up after 4 s,
// less than the request deadline: a payment that had to wait for a slow client to be cut off would
// come back "TO", not "00".
TEST(SandboxSlowClients, PaymentsGoThroughWhileSlowConnectionsAreHeldOpen) {
    Sandbox sandbox;
    test::TempDir app;
    sandbox.writeConfiguration(app.path());
    test::MainBundleScope bundle(app.path());
    test::TransportScope transport;  // 1 s idle, 4 s in all
    test::ConsoleCapture console;

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawConnection>(sandbox.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 24; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(sandbox.port()));
        ASSERT_TRUE(trickling.back()->connected()) << i;
        ASSERT_TRUE(trickling.back()->send(kRequestHead));
    }
    const HeaderTrickle trickle(trickling, 200ms);

    for (int i = 0; i < 10; ++i) {
        const std::string orderNo = "amid-slow-" + std::to_string(i);
        SCOPED_TRACE(orderNo);
        VeltraneParams payment;
        payment.storeID = kMerchant;
        payment.orderNo = orderNo;
        payment.amount = "1500";
        payment.currency = "TWD";
        payment.orderDesc = "Tea";
        payment.transType = "1";
        payment.depositFlag = "0";
        payment.queryFlag = "0";
        payment.creditCard = card::kApprove;
        payment.expiration = "2911";
        payment.cvc = "987";
        EXPECT_EQ(Veltrane().auth(payment)->retcode, "00");
        const auto order = sandbox.order(kMerchant, orderNo);
        EXPECT_TRUE(order && order->status == status::kAuthorized);
    }
    // The slow clients were still connected while the payments went through.
    for (const auto& connection : trickling) EXPECT_FALSE(connection->closedByPeer());
    for (const auto& connection : idle) EXPECT_FALSE(connection->closedByPeer());
    test::expectCardDataMasked(console, {std::string(card::kApprove)});
}

// Far more held connections than workers, none near its deadline: they wait for their requests
// without a worker each, so a payment is answered while every one of them is still open.
TEST(SandboxSlowClients, HeldConnectionsTakeNoWorker) {
    sandbox::Options options;
    options.threads = 2;
    options.requestDeadline = 120s;
    Sandbox sandbox(options);

    std::vector<std::unique_ptr<RawConnection>> idle;
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(sandbox.port()));
        trickling.push_back(std::make_unique<RawConnection>(sandbox.port()));
        ASSERT_TRUE(idle.back()->connected() && trickling.back()->connected()) << i;
        ASSERT_TRUE(trickling.back()->send(kRequestHead));
    }
    const HeaderTrickle trickle(trickling, 100ms);

    test::SandboxClient client(sandbox, 60s);
    EXPECT_EQ(client.authorize(test::authorization(kMerchant, "amid-held", card::kApprove))["retCode"],
              sandbox::code::kSuccess);
    for (const auto& connection : trickling) EXPECT_FALSE(connection->closedByPeer());
    for (const auto& connection : idle) EXPECT_FALSE(connection->closedByPeer());
}

// A client that waits for "100 Continue" before it sends its body gets it at once, not when the
// request deadline has passed.
TEST(SandboxSlowClients, AClientWaitingToSendItsBodyIsToldToGoOn) {
    Sandbox sandbox;
    RawConnection connection(sandbox.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.send("POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(connection.receive("\r\n\r\n", 2s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(connection.send("T01=7"));
    const std::string reply = connection.receive("", 2s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << reply;
    EXPECT_NE(reply.find("\r\n\r\nretCode=G03&"), std::string::npos) << reply;
}

// Slow clients lose their connections at the deadline though they kept sending, and a request is
// served meanwhile.
TEST(SandboxSlowClients, ASlowRequestLosesItsConnectionAtTheDeadline) {
    constexpr auto kDeadline = 1000ms;
    const struct {
        std::string_view name;
        std::string head;          // sent at once
        std::string_view trickle;  // then this every 100 ms
    } cases[] = {
        {"headers never finished", std::string(kRequestHead), "X-Slow: x\r\n"},
        {"body sent a byte at a time",
         std::string(kRequestHead) +
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 500\r\n\r\n",
         "T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Options options;
        options.threads = 2;
        options.requestDeadline = kDeadline;
        Sandbox sandbox(options);
        test::ConsoleCapture console;

        std::vector<std::optional<Clock::duration>> closedAfter(2);
        std::vector<std::thread> slowClients;
        for (auto& closed : closedAfter) {
            slowClients.emplace_back([&sandbox, &c, &closed] {
                RawConnection connection(sandbox.port());
                const auto start = Clock::now();
                if (!connection.connected() || !connection.send(c.head)) return;
                while (Clock::now() - start < 20s) {
                    if (connection.closedByPeer()) {
                        closed = Clock::now() - start;
                        return;
                    }
                    connection.send(c.trickle);
                    std::this_thread::sleep_for(100ms);
                }
            });
        }
        std::this_thread::sleep_for(200ms);  // both slow clients are sending
        test::SandboxClient client(sandbox, 20s);
        EXPECT_EQ(client.authorize(test::authorization(kMerchant, "after-slow", card::kApprove))["retCode"],
                  sandbox::code::kSuccess);
        for (auto& thread : slowClients) thread.join();

        for (const auto& closed : closedAfter) {
            ASSERT_TRUE(closed) << "a slow client kept its connection for 20 s";
            EXPECT_GE(*closed, kDeadline - 100ms);
            EXPECT_LT(*closed, 10s);
        }
        EXPECT_TRUE(
            console.contains("sandbox: closed a connection whose request did not arrive within 1000 ms"))
            << console.text();
    }
}

// A request whose length a front end and the server behind it could read differently is refused
// before anything reaches the gateway; one sure length, given twice, is served.
TEST(SandboxRequestLength, AnAmbiguousLengthIsRefused) {
    const Sandbox sandbox;
    const struct {
        const char* name;
        std::string headers;
        std::string body;
        int status;
    } cases[] = {
        {"two lengths that differ", "Content-Length: 3\r\nContent-Length: 4\r\n", "a=1b", 400},
        {"a list of lengths that differ", "Content-Length: 3, 4\r\n", "a=1b", 400},
        {"a length beside chunked encoding", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
         "3\r\na=1\r\n0\r\n\r\n", 400},
        {"the same length twice", "Content-Length: 3\r\nContent-Length: 3\r\n", "a=1", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(sandbox.port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(
            connection.send("POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n" +
                            c.headers + "\r\n" + c.body));
        const std::string reply = connection.receive("", 10s);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << reply.substr(0, 40);
    }
    EXPECT_EQ(sandbox.requestCount(sandbox::RequestKind::Other), 1u)
        << "only the sure one reached the gateway";
}

}  // namespace
}  // namespace veltrane
