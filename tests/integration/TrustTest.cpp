// What https exchanges of one transport share: the trusted authorities, parsed once and again when
// their bundle changes, and TLS sessions, resumed only under the trust that verified the peer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "http/ExchangeEngine.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the opens of one file by anyone: libcurl and OpenSSL included.
class OpenCounter {
public:
    explicit OpenCounter(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
    }
    ~OpenCounter() { close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // The opens since the last call.
    int opens() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_OPEN) != 0) ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_;
};

// An https server that says which connection each request came on.
class SecureServer {
public:
    SecureServer() : server_(certificate_) {
        server_.server().Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            const std::lock_guard lock(mutex_);
            ports_.insert(request.remote_port);
            response.set_content("retCode=00", "text/plain");
        });
    }
    const test::TestCertificate& certificate() const { return certificate_; }
    std::string url() const { return server_.url("/echo"); }
    // Handshakes that resumed a session of this server's.
    long resumed() { return SSL_CTX_sess_hits(sslContext()); }
    std::size_t connections() {
        const std::lock_guard lock(mutex_);
        return ports_.size();
    }

private:
    SSL_CTX* sslContext() { return static_cast<httplib::SSLServer&>(server_.server()).ssl_context(); }

    test::TestCertificate certificate_;
    test::LoopbackServer server_;
    std::mutex mutex_;
    std::set<int> ports_;
};

std::string outcome(http::Transport& transport, const std::string& url) {
    const http::Result result = transport.post(url, "a=1", "application/x-www-form-urlencoded");
    if (result.failure != http::Failure::None) return std::string(http::failureName(result.failure));
    return std::string(result.body->begin(), result.body->end());
}

// Two https servers, and a bundle that trusts the first. The files are older than the file system's
// clock can blur before a test starts: only then is a bundle known by one stat, and a transport
// keeps its trust, and with it its sessions, from one exchange to the next.
class TrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first_ = new SecureServer;
        second_ = new SecureServer;
        directory_ = new test::TempDir;
        bundle_ = directory_->write("bundle.pem", fileText(first_->certificate().certificate()));
        std::this_thread::sleep_for(3200ms);
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
        delete directory_;
    }

    static SecureServer* first_;
    static SecureServer* second_;
    static test::TempDir* directory_;
    static std::filesystem::path bundle_;
};

SecureServer* TrustTest::first_ = nullptr;
SecureServer* TrustTest::second_ = nullptr;
test::TempDir* TrustTest::directory_ = nullptr;
std::filesystem::path TrustTest::bundle_;

TEST_F(TrustTest, BundleReadOnceAndAgainWhenItChanges) {
    OpenCounter counter(bundle_);
    http::CurlTransport transport(test::kShortTimeouts, bundle_);
    const long resumedBefore = first_->resumed();
    const std::size_t connectionsBefore = first_->connections();

    EXPECT_EQ(outcome(transport, first_->url()), "retCode=00");
    EXPECT_EQ(outcome(transport, first_->url()), "retCode=00");
    EXPECT_EQ(outcome(transport, second_->url()), "tls");
    EXPECT_EQ(counter.opens(), 1) << "the bundle was read once for three exchanges";
    EXPECT_EQ(first_->resumed(), resumedBefore + 1) << "the second handshake resumed the first one's session";
    EXPECT_EQ(first_->connections(), connectionsBefore + 2) << "each exchange had a connection of its own";

    // The first server no longer trusted: its session is not resumed either, which would take the
    // peer as verified.
    directory_->write("bundle.pem", fileText(second_->certificate().certificate()));
    counter.opens();
    const long resumedAfterChange = first_->resumed();
    EXPECT_EQ(outcome(transport, first_->url()), "tls");
    EXPECT_EQ(outcome(transport, second_->url()), "retCode=00");
    EXPECT_EQ(first_->resumed(), resumedAfterChange);
    EXPECT_GE(counter.opens(), 1);

    std::filesystem::remove(bundle_);
    const http::Result missing = transport.post(second_->url(), "a=1", "text/plain");
    EXPECT_EQ(missing.failure, http::Failure::Tls);
    EXPECT_EQ(missing.errorDescription,
              "cannot read the trusted certificate authorities in " + bundle_.string());
}

// A session resumed with one server lends no trust to another: each is verified.
TEST_F(TrustTest, AResumedSessionLeavesAnUntrustedServerRefused) {
    http::CurlTransport transport(test::kShortTimeouts, first_->certificate().certificate());
    const long resumedBefore = first_->resumed();
    const std::size_t secondConnections = second_->connections();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(transport, first_->url()), "retCode=00");
    EXPECT_EQ(first_->resumed(), resumedBefore + 2);
    EXPECT_EQ(outcome(transport, second_->url()), "tls");
    EXPECT_EQ(second_->connections(), secondConnections) << "no request reached it";
    // Nor does another transport's trust: its sessions are its own.
    http::CurlTransport other(test::kShortTimeouts, second_->certificate().certificate());
    const long resumedByOther = first_->resumed();
    EXPECT_EQ(outcome(other, first_->url()), "tls");
    EXPECT_EQ(first_->resumed(), resumedByOther);
}

// The engine's exchanges run on the same trust: each peer verified, its sessions resumed.
TEST_F(TrustTest, EngineExchangesAreVerifiedAndResumeSessions) {
    const auto transport =
        std::make_shared<http::CurlTransport>(test::kShortTimeouts, first_->certificate().certificate());
    const auto engineOutcome = [&](const std::string& url) {
        std::promise<http::Result> ended;
        internal::startEngineExchange({transport, url, "a=1", "application/x-www-form-urlencoded", nullptr},
                                      [&](http::Result result) { ended.set_value(std::move(result)); });
        const http::Result result = ended.get_future().get();
        if (result.failure != http::Failure::None) return std::string(http::failureName(result.failure));
        return std::string(result.body->begin(), result.body->end());
    };
    const long resumedBefore = first_->resumed();
    const std::size_t secondConnections = second_->connections();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engineOutcome(first_->url()), "retCode=00");
    EXPECT_EQ(first_->resumed(), resumedBefore + 2);
    EXPECT_EQ(engineOutcome(second_->url()), "tls");
    EXPECT_EQ(second_->connections(), secondConnections) << "no request reached it";
}

// Threads share the trust and its sessions: each exchange still verified, none lost.
TEST_F(TrustTest, ConcurrentExchangesShareTheTrustAndItsSessions) {
    http::CurlTransport transport(test::kShortTimeouts, first_->certificate().certificate());
    const long resumedBefore = first_->resumed();
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> threads;
    // Four at a time: the test server's listen backlog is five.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (outcome(transport, first_->url()) == "retCode=00") ++answered;
                if (outcome(transport, second_->url()) == "tls") ++refused;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 40);
    EXPECT_EQ(refused.load(), 40);
    EXPECT_GT(first_->resumed(), resumedBefore);
}

}  // namespace
}  // namespace veltrane
