#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "gateway/Exchange.h"
#include "http/CurlFailure.h"
#include "http/ExchangeEngine.h"
#include "http/SendGate.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/http/Transport.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// At one byte every 50 ms the whole reply takes about 5 s. The timeout tests depend on that: it
// must exceed a total limit of 1 s and fit into one of 30 s.
constexpr std::size_t kTrickleBytes = 100;

// Keeps a missing body apart from an empty one: an empty body gives an empty string, no body gives
// `<absent>`, and a comparison then fails with a readable text.
std::string textOf(const std::optional<Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("<absent>");
}

// A socket listening on 127.0.0.1 and a free port, which `port` gets.
int listenOnLoopback(int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the system chooses a free one at bind. Tests that run side
    // by side cannot collide on a fixed number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // From here on the system completes connections by itself and queues them, so a client can
    // connect before any thread has called accept.
    listen(listener, 4);
    // The chosen port is known only after the bind, so the address is read back from the socket.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The caller owns the descriptor and has to close it.
    return listener;
}

// Accepts one connection, reads the request's first bytes and resets the connection.
class ResettingServer {
public:
    ResettingServer() {
        // Listening starts before the thread does, so `url()` is valid and reachable as soon as
        // the constructor returns.
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] {
            // Serves one connection after another, since the failure test sends to it twice, once
            // blocking and once on the engine. The loop ends when the destructor's shutdown makes
            // accept fail.
            for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0;) {
                char buffer[256];
                // Waits for the request to begin arriving, so the client sees an established
                // connection break and not one that was refused.
                [[maybe_unused]] auto ignored = read(connection, buffer, sizeof buffer);
                // Lingering switched on with a time of 0 s makes close drop the connection at once
                // with a reset; a normal close would look like an empty reply.
                const linger reset{1, 0};  // close with RST instead of FIN
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(connection);
            }
        });
    }
    // The shutdown wakes the thread blocked in accept, which closing the descriptor alone need not
    // do. The join comes last, because before that it would wait for ever.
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

// One server with an address for each behaviour under test. The `/echo` handlers record the last
// request for the test to inspect; the others answer, stall, redirect or send too much.
class TransportTest : public ::testing::Test {
protected:
    TransportTest() {
        auto& s = server_.server();
        s.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            // Handlers run on the server's threads while the test reads the same members, so both
            // sides take this lock.
            std::lock_guard lock(mutex_);
            method_ = request.method;
            contentType_ = request.get_header_value("Content-Type");
            body_ = request.body;
            params_ = request.params;
            // The client's port identifies the connection a request came on: two requests with the
            // same port here would mean a connection was used again.
            remotePorts_.push_back(request.remote_port);
            response.set_content("retCode=00&R05=02", "text/plain");
        });
        // Reached when a redirect turns a POST into a GET. The different reply shows which of the
        // two methods arrived.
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
            // Nothing has been sent at this point, not even the status line. The wait ends early
            // when the server is released, so the handler need not hold up the end of a test for
            // the full 10 s.
            server_.waitForRelease(10s);
            response.set_content("retCode=00", "text/plain");
        });
        s.Post("/stall-mid-body", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      // The first call sends the headers and 8 bytes of
                                                      // the body, the second stalls: the client has part
                                                      // of a reply and must still report a timeout, not
                                                      // hand on the fragment.
                                                      if (offset == 0) return sink.write("retCode=", 8);
                                                      server_.waitForRelease(10s);
                                                      return false;
                                                  });
        });
        // A byte every 50 ms for 5 s: never idle, but longer than the total timeouts used here.
        s.Post("/trickle", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      // Serves as the pause between bytes and as the way
                                                      // out: it lasts 50 ms unless the server is released,
                                                      // and then the reply is broken off.
                                                      if (server_.waitForRelease(50ms)) return false;
                                                      // `offset` is the number of bytes already sent, so
                                                      // exactly 100 go out before the reply is ended
                                                      // properly.
                                                      if (offset >= kTrickleBytes) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return sink.write("x", 1);
                                                  });
        });
        // A 307 keeps the method and the body, so the request should reach `/echo` as the same
        // POST.
        s.Post("/redirect-307", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server_.url("/echo"), 307);
        });
        // A 302 after a POST is followed with a GET, without the body.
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
        // Exactly at the limit, which must still be accepted; the next address sends one byte
        // more.
        s.Post("/largest", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(http::kMaxReplyBytes, 'x'), "text/plain");
        });
        // The length header already says the reply is over the limit, so a client can refuse it
        // without reading the body.
        s.Post("/too-large-declared", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(http::kMaxReplyBytes + 1, 'x'), "text/plain");
        });
        // No length given: the body only turns out too large while it comes.
        s.Post("/too-large-streamed", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      // A backstop for a client that does not give up.
                                                      // With chunks of 65536 bytes the limit of 1048576 is
                                                      // reached after 16 chunks and passed by the 17th;
                                                      // the server itself stops after 65.
                                                      if (offset > 4 * http::kMaxReplyBytes) return false;
                                                      const std::string chunk(64 * 1024, 'x');
                                                      return sink.write(chunk.data(), chunk.size());
                                                  });
        });
    }

    test::ConsoleCapture console_;
    test::TransportScope transport_;
    test::LoopbackServer server_;
    std::mutex mutex_;
    std::string method_, contentType_, body_;
    httplib::Params params_;
    std::vector<int> remotePorts_;
    std::atomic<int> longRequests_{0};
};

// The message mixes escapes, an empty field, a doubled separator and raw bytes above 127. None of
// them may be decoded, normalised or escaped again on the way.
TEST_F(TransportTest, PostsTheBodyByteForByteWithTheFormHeader) {
    const std::string message = "T03=S%201&T04=Tea%20%26%20Cake&E61=%2B&E62=&&checktoken=abc\xC3\xA9";
    EXPECT_EQ(textOf(Veltrane::sendRequest(message, server_.url("/echo"))), "retCode=00&R05=02");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(method_, "POST");
    EXPECT_EQ(contentType_, "application/x-www-form-urlencoded");
    EXPECT_EQ(body_, message);
    // 17 is the length of the reply `retCode=00&R05=02`: the log gives the size of the body and
    // not its content.
    EXPECT_TRUE(console_.contains("data =17 bytes\n"));
    EXPECT_TRUE(console_.contains("url =  " + server_.url("/echo") + "\n"));
    EXPECT_TRUE(console_.contains("response code =  200\n"));
}

// What the SDK escapes, a form decoder gives back exactly.
TEST_F(TransportTest, EscapedValuesReachAFormDecoderUnchanged) {
    Veltrane client("test");
    // Each value would change the form if it went out unescaped: `x&T06=1` would add a second T06,
    // `1+1` would come back with a space, and a bare `%` would start an escape.
    const std::string values[] = {"Tea & Cake", "x&T06=1", "1+1", "100%", "a b", "caf\xC3\xA9 \xE8\xA8\x82",
                                  "=&%+"};
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        VeltraneParams request;
        request.orderDesc = value;
        request.e61 = value;
        Veltrane::sendRequest(client.OrganizeTrxData(request), server_.url("/echo"));
        // Taken anew in each round and released at its end: the `/echo` handler needs the same
        // mutex, so holding it across the next request would block the reply.
        std::lock_guard lock(mutex_);
        ASSERT_EQ(params_.count("T04"), 1u);
        EXPECT_EQ(params_.find("T04")->second, value);
        EXPECT_EQ(params_.find("E61")->second, value);
        // The amount was never set, so T06 is present and empty. Together with the count of one,
        // this shows that the `&T06=1` inside a value stayed text.
        EXPECT_EQ(params_.find("T06")->second, "");
        EXPECT_EQ(params_.count("T06"), 1u) << "no field was added";
    }
}

// An HTTP error status does not replace the body. The caller gets what the server sent, and the
// status appears in the log.
TEST_F(TransportTest, StatusIsAValueNotAFailure) {
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/status500"))), "retCode=00");
    EXPECT_TRUE(console_.contains("response code =  500\n"));
    // No handler exists for this address, so the server answers 404 without a body. The result is
    // present and empty, which `textOf` would show differently from an absent one.
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/missing"))), "");
    EXPECT_TRUE(console_.contains("response code =  404\n"));
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/empty"))), "");
}

// Each failure has to come out as a body the caller can parse like a reply: `retCode=TO` when time
// ran out, `retCode=04` for the others. The blocking and the non-blocking path must agree on both
// body and reason.
TEST_F(TransportTest, FailuresBecomeSyntheticBodiesWithTheirReason) {
    // Must outlive both loops, as its address is used by the engine's request and again by the
    // blocking one.
    ResettingServer resetting;
    const struct {
        const char* name;
        std::string url;
        const char* body;
        const char* reason;  // how transportError starts
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/verify", "retCode=04",
         "refused: "},
        {"reset", resetting.url(), "retCode=04", "reset: "},
        {"tls with a server that speaks none",
         "https://127.0.0.1:" + std::to_string(server_.port()) + "/echo", "retCode=04", "tls: "},
        {"empty address", "", "retCode=04", "bad address: "},
        {"not an address", "not a url", "retCode=04", "bad address: "},
        {"other scheme", "ftp://127.0.0.1/verify", "retCode=04", "bad address: "},
        {"file scheme", "file:///etc/passwd", "retCode=04", "bad address: "},
        {"redirect to another scheme", server_.url("/redirect-ftp"), "retCode=04", "redirect refused: "},
        {"declared too large", server_.url("/too-large-declared"), "retCode=04", "reply too large: "},
        {"streamed too large", server_.url("/too-large-streamed"), "retCode=04", "reply too large: "},
        {"stall before headers", server_.url("/stall-before-headers"), "retCode=TO", "timeout: "},
        {"stall mid-body", server_.url("/stall-mid-body"), "retCode=TO", "timeout: "},
        {"never idle, too long", server_.url("/trickle"), "retCode=TO", "timeout: "},
    };
    // The non-blocking form, all at once on the engine while the blocking form runs them in turn.
    std::vector<std::promise<internal::Exchange>> engine(std::size(cases));
    // The non-blocking form is given a CurlTransport, so the installed transport is cast to that
    // type; anything else installed gives null and ends the test here.
    const auto transport = std::dynamic_pointer_cast<const http::CurlTransport>(http::installedTransport());
    ASSERT_TRUE(transport);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // `i` is copied because the callback may run after the loop has moved on. It fills its
        // promise once; a second call would throw.
        internal::startExchangeRequest("a=1", cases[i].url, transport, nullptr,
                                       [&, i](const internal::Exchange& e) { engine[i].set_value(e); });
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const internal::Exchange blocking = internal::exchange("a=1", c.url);
        // Blocks until the engine has delivered this case. All of them were started before the
        // loop, so most of the waiting overlaps with the blocking exchanges.
        const internal::Exchange nonBlocking = engine[i].get_future().get();
        for (const internal::Exchange* exchange : {&blocking, &nonBlocking}) {
            EXPECT_EQ(textOf(exchange->body), c.body);
            // Compares the start alone, because the text after the prefix comes from the library
            // and can vary.
            EXPECT_EQ(exchange->transportError.rfind(c.reason, 0), 0u) << exchange->transportError;
            EXPECT_GT(exchange->transportError.size(), std::string_view(c.reason).size())
                << "the library's description";
        }
    }
    EXPECT_TRUE(console_.contains("-1001\n"));
}

// The reason stays empty even at status 500: it speaks of the transport, not of what the server
// thought of the request.
TEST_F(TransportTest, ASuccessfulExchangeHasNoReason) {
    const internal::Exchange exchange = internal::exchange("a=1", server_.url("/status500"));
    EXPECT_EQ(textOf(exchange.body), "retCode=00");
    EXPECT_EQ(exchange.transportError, "");
    // The largest reply a gateway may send is still read.
    EXPECT_EQ(internal::exchange("a=1", server_.url("/largest")).body, Bytes(http::kMaxReplyBytes, 'x'));
}

// Maps libcurl's codes to the SDK's own causes. Several codes share a cause: a failed send, a
// failed receive and an empty reply all count as a reset, and a code without a cause of its own,
// such as out of memory, becomes `Other`.
TEST(CurlFailure, NamesTheCauseOfEveryLibraryCode) {
    const struct {
        CURLcode code;
        http::Failure failure;
    } cases[] = {
        {CURLE_OK, http::Failure::None},
        {CURLE_OPERATION_TIMEDOUT, http::Failure::TimedOut},
        {CURLE_COULDNT_CONNECT, http::Failure::Refused},
        {CURLE_RECV_ERROR, http::Failure::Reset},
        {CURLE_SEND_ERROR, http::Failure::Reset},
        {CURLE_GOT_NOTHING, http::Failure::Reset},
        {CURLE_SSL_CONNECT_ERROR, http::Failure::Tls},
        {CURLE_PEER_FAILED_VERIFICATION, http::Failure::Tls},
        {CURLE_COULDNT_RESOLVE_HOST, http::Failure::Dns},
        {CURLE_URL_MALFORMAT, http::Failure::BadAddress},
        {CURLE_UNSUPPORTED_PROTOCOL, http::Failure::BadAddress},
        {CURLE_TOO_MANY_REDIRECTS, http::Failure::RedirectRefused},
        {CURLE_FILESIZE_EXCEEDED, http::Failure::TooLarge},
        {CURLE_OUT_OF_MEMORY, http::Failure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(internal::failureOfCurlCode(c.code), c.failure);
    }
    // These names are the prefixes seen in `transportError`, as in `tls: ` or `timeout: `. `None`
    // gives an empty name, which fits a success having no reason.
    EXPECT_EQ(http::failureName(http::Failure::Dns), "dns");
    EXPECT_EQ(http::failureName(http::Failure::None), "");
}

// What the app installs may fail in ways of its own; the exchange still answers.
TEST(ExchangeBoundary, ATransportThatThrowsOrOverflowsIsAFailure) {
    struct Throwing : http::Transport {
        http::Result post(std::string_view, std::string_view, std::string_view) override {
            throw std::runtime_error("socket pool exhausted");
        }
    };
    // Throws an int, which has no message and is not a `std::exception`. A handler for standard
    // exceptions alone would let it through, and the reason can say no more than that the
    // transport threw.
    struct ThrowingAnything : http::Transport {
        http::Result post(std::string_view, std::string_view, std::string_view) override { throw 42; }
    };
    // Reports success with a body of 1048577 bytes, one over the limit. A transport of the app's
    // need not check the size, so the exchange has to do it after the call.
    struct Overflowing : http::Transport {
        http::Result post(std::string_view, std::string_view, std::string_view) override {
            http::Result result;
            result.status = 200;
            result.body = Bytes(http::kMaxReplyBytes + 1, 'x');
            return result;
        }
    };
    const struct {
        const char* name;
        std::shared_ptr<http::Transport> transport;
        const char* reason;
    } cases[] = {
        {"throws", std::make_shared<Throwing>(),
         "other: the installed transport threw: socket pool exhausted"},
        {"throws anything", std::make_shared<ThrowingAnything>(), "other: the installed transport threw"},
        {"overflows", std::make_shared<Overflowing>(),
         "reply too large: the reply is over 1048576 bytes: not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console(console::Level::info);
        // Installed for this row alone. The previous transport goes back before the results are
        // checked, so a failed check cannot leave this one in place.
        const auto previous = http::installTransport(c.transport);
        // None of the three transports opens a connection, so the address is never contacted.
        const internal::Exchange exchange = internal::exchange("a=1", "http://127.0.0.1:1/verify");
        std::optional<Bytes> body;
        EXPECT_NO_THROW(body = Veltrane::sendRequest("a=1", "http://127.0.0.1:1/verify"));
        http::installTransport(previous);
        EXPECT_EQ(textOf(exchange.body), "retCode=04");
        EXPECT_EQ(textOf(body), "retCode=04");
        EXPECT_EQ(exchange.transportError, c.reason);
        // Said at info: the app's transport broke its contract, or the reply was refused.
        EXPECT_TRUE(console.contains("error =>  " +
                                     exchange.transportError.substr(exchange.transportError.find(": ") + 2)))
            << console.text();
    }
}

// Accepts one connection and keeps what arrives on it until the client closes it; answers
// `replyAfter` after the request's last byte ("end=1") has come.
class RecordingServer {
public:
    // The reply delay lets a test place the answer after a known pause, counted from the end of
    // the request.
    explicit RecordingServer(std::chrono::milliseconds replyAfter = 0ms) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this, replyAfter] {
            // One connection and no more: a client that connected a second time would get no
            // answer.
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            {
                std::lock_guard lock(mutex_);
                // Set before anything is read, so a test can tell that the client is connected
                // while no byte has arrived.
                accepted_ = true;
            }
            changed_.notify_all();
            char buffer[4096];
            // Goes on reading after the reply has been sent, until the client closes. That is what
            // makes the record complete, with any late bytes included.
            for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
                // Looks at all that has arrived and not at the last piece, since the ending may be
                // split across two reads.
                if (received_.ends_with("end=1")) {
                    std::this_thread::sleep_for(replyAfter);
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nretCode=00";
                    [[maybe_unused]] auto ignored = write(connection, reply.data(), reply.size());
                }
            }
            close(connection);
        });
    }
    ~RecordingServer() {
        // Also frees a thread still waiting in accept, for a test in which no client ever
        // connected.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        // `received()` may have joined the thread already, and joining it a second time would
        // throw.
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/verify"; }
    bool accepted(std::chrono::milliseconds atMost) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting as well, so a connection accepted before this
        // call is not missed. The result is false if none came in time.
        return changed_.wait_for(lock, atMost, [this] { return accepted_; });
    }
    // To be called once, and after the exchange is over: it joins the thread, which ends when the
    // client has closed the connection.
    std::string received() {
        thread_.join();  // the client has closed the connection: all of it has come
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepted_ = false;
    std::string received_;
};

// A payment's request leaves only once its journal entry is durable: the transport asks, connected,
// before the first byte, and sends nothing on a no.
TEST(SendGate, TheRequestWaitsOnceConnectedAndIsNotSentOnANo) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "shut");
        test::ConsoleCapture console;
        test::TransportScope transport;
        RecordingServer server;
        int asked = 0;
        bool connectedWhenAsked = false;
        std::optional<Bytes> body;
        {
            // In force until the end of the block, so it covers the exchange made inside it and
            // nothing afterwards.
            const internal::SendGateScope gate([&] {
                ++asked;
                // Waits instead of looking once: the client's connect can succeed before the
                // server's thread has returned from accept.
                connectedWhenAsked = server.accepted(10s);
                return open;
            });
            body = Veltrane::sendRequest("a=1&end=1", server.url());
        }
        const std::string received = server.received();
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(connectedWhenAsked);
        if (open) {
            EXPECT_EQ(textOf(body), "retCode=00");
            EXPECT_TRUE(received.ends_with("a=1&end=1")) << received;
        } else {
            EXPECT_EQ(textOf(body), "retCode=04");
            // The client connected and closed again, so the server's first read found the end of
            // the stream. Not even the request line or a header was sent.
            EXPECT_EQ(received, "") << "nothing of the request may leave";
        }
    }
}

// The idle wait starts when the request leaves: a flush slower than the idle timeout is no timeout
// (which would send the payment and then give it up at once).
TEST(SendGate, TheIdleTimeoutCountsFromTheRequestNotFromTheGatesWait) {
    test::ConsoleCapture console;
    // The numbers make the difference visible: the gate takes 600 ms, twice the idle limit of 300
    // ms, while the server answers 100 ms after the request. An idle clock started at the
    // connection would run out inside the gate.
    test::TransportScope transport({300ms, 20s});
    RecordingServer server(100ms);
    std::optional<Bytes> body;
    {
        const internal::SendGateScope gate([&] {
            std::this_thread::sleep_for(600ms);
            return true;
        });
        body = Veltrane::sendRequest("a=1&end=1", server.url());
    }
    EXPECT_EQ(textOf(body), "retCode=00");
}

// A transport of the app's that does not ask is asked for: the gateway client waits first.
TEST(SendGate, ATransportThatDoesNotAskIsNotCalledOnANo) {
    // Succeeds at once and never asks the gate, so any asking counted below was done by the code
    // that calls it.
    struct Counting : http::Transport {
        http::Result post(std::string_view, std::string_view, std::string_view) override {
            ++posts;
            http::Result result;
            result.status = 200;
            result.body = Bytes{'r', 'e', 't', 'C', 'o', 'd', 'e', '=', '0', '0'};
            return result;
        }
        int posts = 0;
    };
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "shut");
        test::ConsoleCapture console;
        const auto transport = std::make_shared<Counting>();
        const auto previous = http::installTransport(transport);
        int asked = 0;
        std::optional<Bytes> body;
        {
            const internal::SendGateScope gate([&] {
                ++asked;
                // Runs inside the gate, before its answer is known: the transport must not have
                // been called yet, whichever way the answer goes.
                EXPECT_EQ(transport->posts, 0) << "asked before the transport has the request";
                return open;
            });
            body = Veltrane::sendRequest("a=1", "http://127.0.0.1:1/verify");
        }
        http::installTransport(previous);
        // Once, also when the answer is yes: the caller's question is not repeated during the
        // exchange.
        EXPECT_EQ(asked, 1);
        // With the gate shut the transport is not called at all, and the caller gets the same
        // `retCode=04` as for a failed connection.
        EXPECT_EQ(transport->posts, open ? 1 : 0);
        EXPECT_EQ(textOf(body), open ? "retCode=00" : "retCode=04");
    }
}

// Calls transports directly, each with its own pair of limits, idle first and total second, so
// that just one of the two can run out.
TEST_F(TransportTest, IdleAndTotalTimeoutsAreSeparate) {
    // The server sends nothing, so 300 ms of silence end the exchange long before the total of 10
    // s.
    const http::Result idle =
        http::CurlTransport({300ms, 10s}).post(server_.url("/stall-before-headers"), "a=1", "text/plain");
    EXPECT_EQ(idle.failure, http::Failure::TimedOut);
    EXPECT_EQ(idle.errorDescription, "no data for 300 ms");

    // A byte every 50 ms keeps the idle limit of 5 s from running out, so it is the total of 1 s
    // that cuts the reply short.
    const http::Result total =
        http::CurlTransport({5s, 1s}).post(server_.url("/trickle"), "a=1", "text/plain");
    EXPECT_EQ(total.failure, http::Failure::TimedOut);
    EXPECT_NE(total.errorDescription.find("timed out"), std::string::npos) << total.errorDescription;

    // The same slow reply with room enough: about 5 s of the 30 s allowed. All 100 bytes arrive,
    // so slowness alone is no failure.
    const http::Result trickle =
        http::CurlTransport({5s, 30s}).post(server_.url("/trickle"), "a=1", "text/plain");
    EXPECT_EQ(trickle.failure, http::Failure::None) << trickle.errorDescription;
    EXPECT_EQ(trickle.body, Bytes(kTrickleBytes, 'x'));
}

// The server keeps connections alive, yet no request goes on a connection an earlier exchange
// used: a payment request is never sent again on a pooled connection that may have died. An
// exchange that timed out leaves nothing behind for the thread's next one.
TEST_F(TransportTest, EveryExchangeHasAConnectionOfItsOwn) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/echo"))), "retCode=00&R05=02");
    }
    // Placed between good exchanges on the same thread. Its address does not record a port, so it
    // is not among the four counted below.
    const http::Result idle =
        http::CurlTransport({200ms, 10s}).post(server_.url("/stall-before-headers"), "a=1", "text/plain");
    EXPECT_EQ(idle.failure, http::Failure::TimedOut);
    // Uses another body and content type than the first three, so anything left over from an
    // earlier exchange would show in the recorded request.
    const http::Result after = http::CurlTransport().post(server_.url("/echo"), "b=2", "text/plain");
    EXPECT_EQ(after.failure, http::Failure::None) << after.errorDescription;
    EXPECT_EQ(after.status, 200);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(body_, "b=2");
    EXPECT_EQ(contentType_, "text/plain");
    // Three exchanges before the timeout and one after it. The count is checked first, so that
    // four different ports really stand for four requests.
    ASSERT_EQ(remotePorts_.size(), 4U);
    // The set drops duplicates, so a port used twice would make it smaller than 4.
    EXPECT_EQ(std::set<int>(remotePorts_.begin(), remotePorts_.end()).size(), 4U);
}

// The handles keep their fixed options from one exchange to the next, and nothing else: after each
// way an exchange fails, the next one on the same handles is its own alone, in both forms (the
// engine's: one failure on each I/O thread, then one exchange on each).
TEST_F(TransportTest, AFailedExchangeLeavesNothingInTheNextOnTheSameHandles) {
    const auto transport = std::make_shared<http::CurlTransport>(http::Timeouts{10s, 20s});
    const auto post = [&](bool engine, const std::string& path, const std::string& body,
                          const std::string& type) {
        if (!engine) return transport->post(server_.url(path), body, type);
        std::promise<http::Result> ended;
        internal::startEngineExchange({transport, server_.url(path), body, type, nullptr},
                                      [&](http::Result result) { ended.set_value(std::move(result)); });
        return ended.get_future().get();
    };
    struct Case {
        const char* path;
        http::Failure failure;
    };
    const Case failures[] = {
        {"/too-large-streamed", http::Failure::TooLarge},  // the body callback ended the transfer
        {"/too-large-declared", http::Failure::TooLarge},
        {"/redirect-ftp", http::Failure::RedirectRefused},
    };
    for (const bool engine : {false, true}) {
        const int handles = engine ? internal::engineIoThreads() : 1;
        for (const Case& failing : failures) {
            SCOPED_TRACE(std::string(engine ? "engine " : "blocking ") + failing.path);
            for (int i = 0; i < handles; ++i) {
                EXPECT_EQ(post(engine, failing.path, "first=1", "text/plain").failure, failing.failure);
            }
            for (int i = 0; i < handles; ++i) {
                const http::Result next =
                    post(engine, "/echo", "second=2", "application/x-www-form-urlencoded");
                EXPECT_EQ(next.failure, http::Failure::None) << next.errorDescription;
                EXPECT_EQ(next.errorDescription, "");
                EXPECT_EQ(next.status, 200);
                EXPECT_EQ(next.url, server_.url("/echo"));
                EXPECT_EQ(textOf(next.body), "retCode=00&R05=02");
                std::lock_guard lock(mutex_);
                EXPECT_EQ(method_, "POST");
                EXPECT_EQ(body_, "second=2");
                EXPECT_EQ(contentType_, "application/x-www-form-urlencoded");
            }
        }
    }
}

TEST_F(TransportTest, RedirectsAreFollowedAsBrowsersDo) {
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/redirect-307"))), "retCode=00&R05=02");
    {
        // Held for this block alone, as the next request needs the mutex in the `/echo` handler.
        std::lock_guard lock(mutex_);
        EXPECT_EQ(method_, "POST");
        EXPECT_EQ(body_, "a=1");
    }
    // The log shows the address the exchange ended at, not just the one it was sent to.
    EXPECT_TRUE(console_.contains("url =  " + server_.url("/echo") + "\n"));
    EXPECT_EQ(textOf(Veltrane::sendRequest("a=1", server_.url("/redirect-302"))), "retCode=GET");
}

// An https exchange never goes on in the clear: card data would cross the network readable.
TEST(TransportRedirects, FromHttpsToHttpIsRefusedAndTheRestFollowed) {
    const test::TestCertificate certificate;
    test::LoopbackServer secure(certificate);
    test::LoopbackServer plain;
    // Counted on the plain server's thread and read by the test, hence atomic.
    std::atomic<int> plainPosts{0};
    plain.server().Post("/echo", [&](const httplib::Request&, httplib::Response& response) {
        ++plainPosts;
        response.set_content("retCode=00&from=http", "text/plain");
    });
    plain.server().Post("/to-https", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(secure.url("/echo"), 307);
    });
    secure.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        // Sends the request body back, so the test can see that it survived the redirect, and
        // names the scheme that answered.
        response.set_content("retCode=00&from=https&body=" + request.body, "text/plain");
    });
    secure.server().Post("/to-http", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(plain.url("/echo"), 307);
    });
    secure.server().Post("/to-https", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(secure.url("/echo"), 307);
    });
    // Given the test's certificate, so that the secure server is accepted. Without it the
    // handshake would fail first and no redirect would ever be seen.
    const auto previous = http::installTransport(
        std::make_shared<http::CurlTransport>(test::kShortTimeouts, certificate.certificate()));
    test::ConsoleCapture console(console::Level::info);

    const internal::Exchange refused = internal::exchange("a=1", secure.url("/to-http"));
    EXPECT_EQ(textOf(refused.body), "retCode=04");
    EXPECT_EQ(
        refused.transportError.rfind("redirect refused: a redirect from https to http was not followed", 0),
        0u)
        << refused.transportError;
    // The error alone would not show this: a transport could complain after it had already sent
    // the request on.
    EXPECT_EQ(plainPosts.load(), 0) << "nothing reached the http address";
    EXPECT_TRUE(
        console.contains("error =>  a redirect from https to http was not followed: the request would cross "
                         "the network in the clear\n"))
        << console.text();

    EXPECT_EQ(textOf(internal::exchange("a=1", secure.url("/to-https")).body),
              "retCode=00&from=https&body=a=1");
    EXPECT_EQ(textOf(internal::exchange("a=1", plain.url("/to-https")).body),
              "retCode=00&from=https&body=a=1");
    // A direct https request, without a redirect, still works after the refused one.
    EXPECT_EQ(textOf(internal::exchange("a=1", secure.url("/echo")).body), "retCode=00&from=https&body=a=1");
    http::installTransport(previous);
}

// Four threads send 20 requests each through the one installed transport. A reply mixed up or lost
// between them would leave the count below 80.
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
    // Zero is refused for the idle limit and, in the next line, a negative value for the total:
    // both limits are checked when the transport is built, before any request.
    EXPECT_THROW(http::CurlTransport({0ms, 1s}), std::invalid_argument);
    EXPECT_THROW(http::CurlTransport({1s, -1ms}), std::invalid_argument);
}

}  // namespace
}  // namespace veltrane
