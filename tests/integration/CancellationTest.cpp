// Cancelling an exchange from another thread: the transport's wait gives up as on a timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/Cancellation.h"
#include "http/ExchangeEngine.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The blocking form answers to the calling thread's cancellation, the engine's to the one it is given.
enum class Form { blocking, engine };

// Each TEST_P below runs once for each Form, and the two forms must end alike. Three threads meet
// here: the test's own in post(), the server's in the handler, and a canceller. The counter the
// handler raises is how the others learn that a request has arrived.
class CancellationTest : public ::testing::TestWithParam<Form> {
protected:
    CancellationTest() {
        server_.server().Post("/stall", [this](const httplib::Request&, httplib::Response& response) {
            // Counted before the stall, so a non-zero value means the request is in and its reply
            // is still held back.
            ++requests_;
            server_.waitForRelease(10s);
            response.set_content("retCode=00", "text/plain");
        });
    }

    // Sends the same request by either form and returns only when the exchange has ended, so the
    // tests can time it and read the result directly.
    http::Result post(const std::shared_ptr<http::Cancellation>& cancellation) {
        auto transport = std::make_shared<http::CurlTransport>(http::Timeouts{20s, 30s});
        if (GetParam() == Form::blocking) {
            // The scope must stay alive across the whole post, which takes no cancellation
            // argument; it ends once the result has been made.
            const internal::CancellationScope scope(cancellation.get());
            return transport->post(server_.url("/stall"), "a=1", "text/plain");
        }
        std::promise<http::Result> ended;
        internal::startEngineExchange({transport, server_.url("/stall"), "a=1", "text/plain", cancellation},
                                      [&](http::Result result) { ended.set_value(std::move(result)); });
        // Blocks until the callback has delivered, which keeps `ended`, captured by reference,
        // alive for it.
        return ended.get_future().get();
    }

    test::ConsoleCapture console_;
    test::LoopbackServer server_;
    std::atomic<int> requests_{0};
};

TEST_P(CancellationTest, ACancelWhileWaitingEndsTheExchangeAsTimedOut) {
    const auto cancellation = std::make_shared<http::Cancellation>();
    // Waits for the handler to count the request, so the cancel falls into the wait for the reply
    // and not before the send.
    std::thread canceller([&] {
        while (requests_ == 0) std::this_thread::sleep_for(1ms);
        cancellation->cancel();
    });
    const auto start = Clock::now();
    const http::Result result = post(cancellation);
    const auto waited = Clock::now() - start;
    canceller.join();
    EXPECT_EQ(result.failure, http::Failure::TimedOut);
    EXPECT_EQ(result.errorDescription, "cancelled while waiting for the reply");
    // Far inside the server's stall and the idle timeout: the wait itself noticed the cancel.
    EXPECT_LT(waited, 5s);
    // One request in all: a cancelled exchange is not sent again.
    EXPECT_EQ(requests_, 1);
}

TEST_P(CancellationTest, ACancelBeforeTheExchangeSendsNothing) {
    const auto cancellation = std::make_shared<http::Cancellation>();
    cancellation->cancel();
    const http::Result result = post(cancellation);
    EXPECT_EQ(result.failure, http::Failure::TimedOut);
    EXPECT_EQ(result.errorDescription, "cancelled before it was sent");
    EXPECT_EQ(requests_, 0);
}

INSTANTIATE_TEST_SUITE_P(BothForms, CancellationTest, ::testing::Values(Form::blocking, Form::engine),
                         [](const auto& info) {
                             return info.param == Form::blocking ? "Blocking" : "Engine";
                         });

// Inside the outer scope the cancelled object counts; a nested scope holding null hides it until
// that scope ends.
TEST(CancellationScope, OnlyTheCallingThreadsScopeCountsAndScopesNest) {
    http::Cancellation cancelled;
    cancelled.cancel();
    EXPECT_FALSE(http::exchangeCancelled());
    {
        const internal::CancellationScope outer(&cancelled);
        EXPECT_TRUE(http::exchangeCancelled());
        // Starts as true, so the false expected below can only have come from the other thread.
        bool elsewhere = true;
        std::thread([&] { elsewhere = http::exchangeCancelled(); }).join();
        EXPECT_FALSE(elsewhere);
        {
            const internal::CancellationScope recovery(nullptr);
            EXPECT_FALSE(http::exchangeCancelled());
        }
        EXPECT_TRUE(http::exchangeCancelled());
    }
    EXPECT_FALSE(http::exchangeCancelled());
}

}  // namespace
}  // namespace veltrane
