// Malformed input, concurrent use and the sandbox's own life: start, stop, busy ports.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "SandboxClient.h"
#include "support/TestSupport.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using sandbox::RequestKind;
using sandbox::Sandbox;
using test::authorization;
using test::withType;
namespace card = sandbox::card;
namespace code = sandbox::code;
namespace status = sandbox::status;

constexpr std::string_view kMerchant = "SANDBOX-TWD";

// GoogleTest builds a new fixture object for each test, so request counts and orders start afresh
// and the exact counts checked at the end of a test hold whatever ran before.
class SandboxRobustness : public ::testing::Test {
protected:
    Sandbox sandbox;
    // Takes `sandbox` in its initialiser, so it must stay declared after it: members are built in
    // the order of their declaration.
    test::SandboxClient client{sandbox};
};

// Sends each body to the payment address and reads the reply as key/value items. What is wrong
// with a body is told by `retCode`, while the HTTP status stays 200.
TEST_F(SandboxRobustness, MalformedBodiesGetAGatewayCode) {
    const auto valid = authorization(kMerchant, "malformed-1", card::kApprove);
    // Works on a copy, and changes the field before the message is signed, so that a row is
    // refused for its one altered field and not for a token made from other values.
    const auto signedWith = [&](std::string_view code, std::string value) {
        auto fields = valid;
        fields[std::string(code)] = std::move(value);
        return test::signedMessage(fields);
    };
    // When a body has two faults, the one further left decides: `T03=a&T03=b&T04=%zz` is a
    // repeated field, while `T04=%zz&T03=a&T03=b` is malformed.
    const struct {
        std::string_view name;
        // Owns its bytes with their length: the binary row starts with a zero byte, and a string
        // built from the literal without the length 4 would be empty.
        std::string body;
        std::string_view code;
    } cases[] = {
        {"empty", "", code::kMissingField},
        {"only empty items", "&&&", code::kMissingField},
        {"words", "hello gateway", code::kMalformedForm},
        {"binary", std::string("\x00\xff\xfe\x01", 4), code::kMalformedForm},
        {"no field name", "=x&T03=SANDBOX-TWD", code::kMalformedForm},
        {"escape with a non-hex digit", "T03=%G1", code::kMalformedForm},
        {"escape cut short", "T03=SANDBOX%2", code::kMalformedForm},
        {"escape at the end", "T03=SANDBOX%", code::kMalformedForm},
        {"%u escape", "T04=%u00e9", code::kMalformedForm},
        {"escaped field name", "T%303=SANDBOX-TWD", code::kMalformedForm},
        {"repeated field", "T03=a&T02=1&T03=b", code::kRepeatedField},
        {"repeated field before a bad escape", "T03=a&T03=b&T04=%zz", code::kRepeatedField},
        {"bad escape before a repeated field", "T04=%zz&T03=a&T03=b", code::kMalformedForm},
        {"not UTF-8 once decoded", "T04=%FF%FE", code::kNotUtf8},
        {"raw bytes that are not UTF-8", "T04=\xC3\x28", code::kNotUtf8},
        {"no order number", signedWith("T02", ""), code::kMissingField},
        {"no card number", signedWith("T13", ""), code::kMissingField},
        {"no check token", test::message(valid, ""), code::kMissingField},
        {"unknown merchant", signedWith("T03", "SANDBOX-EUR"), code::kUnknownMerchant},
        {"amount not digits", signedWith("T06", "10.00"), code::kInvalidValue},
        {"amount zero", signedWith("T06", "000"), code::kInvalidValue},
        {"deposit flag", signedWith("T09", "2"), code::kInvalidValue},
        {"card number letters", signedWith("T13", "4562x00000000018"), code::kInvalidValue},
        {"expiry", signedWith("T14", "29/11"), code::kInvalidValue},
        {"card number in a body that cannot be read", "T13=4562100000000018&T04=%zz", code::kMalformedForm},
    };
    // Has to exist before the first post, so that the last check sees whatever was written while
    // the bodies were handled.
    test::ConsoleCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = client.postToVerify(c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        auto reply = test::replyItems(result->body);
        EXPECT_EQ(reply["retCode"], c.code);
        EXPECT_FALSE(reply["resultCode"].empty());
    }
    // The signed rows share this order number, so one of them being let through would leave an
    // order here.
    EXPECT_FALSE(sandbox.order(kMerchant, "malformed-1"));
    // A refused request counts too, even one whose body could not be read: the count goes up by
    // one for each row.
    EXPECT_EQ(sandbox.requestCount(RequestKind::Authorization), std::size(cases));
    EXPECT_FALSE(console.contains(card::kApprove)) << console.text();
}

// Here the HTTP status itself carries the error, 413 or 404, and the body still gives a `retCode`,
// so a client that reads nothing but the body learns the reason as well.
TEST_F(SandboxRobustness, HugeBodiesAndUnknownAddressesGetAClearError) {
    // The form row is 9004 bytes, 4 for `T04=` and 9000 for the value, and the text row is
    // 1048576. Both declare their length, unlike the chunked bodies of the next test.
    const struct {
        std::string_view name;
        std::string path;
        std::string body;
        std::string_view contentType;
        int status;
        std::string_view code;
    } cases[] = {
        {"form over the cap", "/verify", "T04=" + std::string(9000, 'a'), "application/x-www-form-urlencoded",
         413, code::kBodyTooLarge},
        {"text far over the cap", "/other", std::string(1 << 20, 'x'), "text/plain", 413,
         code::kBodyTooLarge},
        {"unknown address", "/nowhere", "T03=x", "application/x-www-form-urlencoded", 404,
         code::kNoSuchAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = client.post(c.path, c.body, c.contentType);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(test::replyItems(result->body)["retCode"], c.code);
    }
    // The payment address exists for POST; a GET to it is answered like an address that does not
    // exist.
    const auto get = client.get("/verify");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(test::replyItems(get->body)["retCode"], code::kNoSuchAddress);
}

// A body sent in chunks declares no length: the cap holds all the same, whatever the body's type.
TEST_F(SandboxRobustness, ChunkedBodiesOverTheCapGetTheSameError) {
    // `size` is that of the whole body, with its `T04=`. The rows of 9000 and 8192 bytes put the
    // cap between them: 8192 still passes and gets the gateway's own answer.
    const struct {
        std::string_view name;
        std::size_t size;
        std::string_view contentType;
        int status;
        std::string_view code;
    } cases[] = {
        {"text over the cap", 9000, "text/plain", 413, code::kBodyTooLarge},
        {"form over the cap", 9000, "application/x-www-form-urlencoded", 413, code::kBodyTooLarge},
        {"text at the cap", 8192, "text/plain", 200, code::kWrongEndpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 4 characters of `T04=` come off the size, so 8192 gives 8188 letters and a body
        // exactly at the cap.
        const std::string body = "T04=" + std::string(c.size - 4, 'a');
        // Uses the HTTP library directly because the body has to come from a content provider.
        // Without a length given to Post, the library sends it chunked.
        httplib::Client http("127.0.0.1", sandbox.port());
        const auto result = http.Post(
            "/other",
            [&body](std::size_t, httplib::DataSink& sink) {
                // Two chunks, neither over the cap by itself.
                sink.write(body.data(), body.size() / 2);
                // Takes the remainder instead of a second half, so an odd size would lose no byte.
                // With 9000 bytes both chunks are 4500, and just their sum is over the cap.
                sink.write(body.data() + body.size() / 2, body.size() - body.size() / 2);
                // Ends the body. Without it the library would ask the provider for more and send
                // the same two chunks again.
                sink.done();
                return true;
            },
            std::string(c.contentType));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(test::replyItems(result->body)["retCode"], c.code);
    }
    // Only the body within the cap reached the gateway.
    EXPECT_EQ(sandbox.requestCount(RequestKind::Other), 1U);
}

// Random bytes, weighted towards the characters the form reader cares about: every request still
// gets a reply in the key/value form, and the sandbox keeps serving.
TEST_F(SandboxRobustness, RandomBodiesAlwaysGetAReply) {
    // A fixed seed gives the same 300 bodies on each run, so a failure can be repeated from the
    // index it prints. The plain `%` below keeps that true across standard libraries, whose
    // distributions may differ.
    std::mt19937 random(20240601);
    const std::string alphabet = "&=%+T0123456789ABCDEFabcdef\xC3\xA9\xFF ";
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 199, so empty bodies can occur as well.
        std::string body(random() % 200, '\0');
        for (auto& c : body) {
            // About one byte in four is any value from 0 to 255; the others come from the
            // alphabet, which makes broken escapes, empty names and repeated separators frequent.
            c = random() % 4 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        }
        const auto result = i % 2 == 0 ? client.postToVerify(body) : client.postToOther(body);
        ASSERT_TRUE(result) << i;
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix check.
        ASSERT_EQ(result->body.rfind("retCode=G", 0), 0u) << result->body;
    }
    // A normal payment after the 300 bodies shows that none of them left the sandbox unable to
    // serve.
    EXPECT_EQ(client.authorize(authorization(kMerchant, "after-random", card::kApprove))["retCode"],
              code::kSuccess);
}

// Runs `work(i)` on `count` threads released together.
template <typename Work>
void concurrently(int count, Work work) {
    // Holds the threads back until all of them exist; otherwise the first could finish its work
    // before the last is started, and there would be no contention.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // `i` is copied because the loop goes on changing it. `go` and `work` are taken by
        // reference, which holds because the function joins each thread before it returns. The
        // threads share one `work`, so what it touches must allow concurrent use.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            work(i);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
}

// Two rounds on one order: first 16 authorizations compete for its number, then 16 queries run
// against 16 reversals. In each round one thread may win and the others must get the matching
// refusal.
TEST_F(SandboxRobustness, SameOrderUnderConcurrentAuthorizationsQueriesAndReversals) {
    constexpr int kThreads = 16;
    const auto fields = authorization(kMerchant, "contended-1", card::kApprove);

    std::atomic<int> approved{0}, refused{0};
    // Any third answer would be counted nowhere, so 1 approved and 15 refused together also prove
    // that all 16 threads got one of the two expected codes.
    concurrently(kThreads, [&](int) {
        const auto retCode = client.authorize(fields)["retCode"];
        if (retCode == code::kSuccess) ++approved;
        if (retCode == code::kOrderNumberUsed) ++refused;
    });
    EXPECT_EQ(approved, 1);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_EQ(sandbox.order(kMerchant, "contended-1")->status, status::kAuthorized);

    std::atomic<int> reversed{0}, notReversible{0}, badQueries{0};
    // Of the 32 threads the even ones query and the odd ones reverse, 16 of each, so both kinds
    // are mixed in time.
    concurrently(2 * kThreads, [&](int i) {
        if (i % 2 == 0) {
            auto reply = client.other(withType(fields, "7"));
            // A query may run before or after the winning reversal, so either status is right. The
            // amount must be the same in both cases, and a reply in between the two states counts
            // as bad.
            const bool consistent =
                reply["retCode"] == code::kSuccess && reply["R09"] == "1000" &&
                (reply["R05"] == status::kAuthorized || reply["R05"] == status::kReversed);
            if (!consistent) ++badQueries;
            return;
        }
        const auto retCode = client.other(withType(fields, "9"))["retCode"];
        if (retCode == code::kSuccess) ++reversed;
        if (retCode == code::kNotReversible) ++notReversible;
    });
    EXPECT_EQ(reversed, 1);
    EXPECT_EQ(notReversible, kThreads - 1);
    EXPECT_EQ(badQueries, 0);
    EXPECT_EQ(sandbox.order(kMerchant, "contended-1")->status, status::kReversed);
    // Refused requests are counted like accepted ones: 16 of each kind, although one authorization
    // and one reversal succeeded.
    EXPECT_EQ(sandbox.requestCount(RequestKind::Authorization), std::size_t{kThreads});
    EXPECT_EQ(sandbox.requestCount(RequestKind::Query), std::size_t{kThreads});
    EXPECT_EQ(sandbox.requestCount(RequestKind::Reversal), std::size_t{kThreads});
}

// Where the test above contends for one order, this one has 200 different orders made at the same
// time, 25 on each of 8 threads, and then looks for each of them.
TEST_F(SandboxRobustness, ManyOrdersAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kOrdersEach = 25;
    std::atomic<int> approved{0};
    concurrently(kThreads, [&](int t) {
        for (int i = 0; i < kOrdersEach; ++i) {
            // Thread and index together make the number unique: thread 3 at index 7 gives
            // `many-3-7`. A duplicate would be refused and lower the count.
            const std::string orderNo = "many-" + std::to_string(t) + "-" + std::to_string(i);
            if (client.authorize(authorization(kMerchant, orderNo, card::kApprove))["retCode"] ==
                code::kSuccess) {
                ++approved;
            }
        }
    });
    EXPECT_EQ(approved, kThreads * kOrdersEach);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kOrdersEach; ++i) {
            EXPECT_TRUE(sandbox.order(kMerchant, "many-" + std::to_string(t) + "-" + std::to_string(i)));
        }
    }
}

// Neither of the first two names a port, and they must not get the same one. The third asks for a
// port that is in use and has to fail in its constructor.
TEST(SandboxLife, TwoSandboxesRunSideBySideAndABusyPortIsRefused) {
    Sandbox first;
    Sandbox second;
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.verifyReqURL(), "http://127.0.0.1:" + std::to_string(first.port()) + "/verify");
    EXPECT_EQ(first.otherReqURL(), "http://127.0.0.1:" + std::to_string(first.port()) + "/other");

    sandbox::Options busy;
    busy.port = first.port();
    try {
        Sandbox third(busy);
        FAIL() << "a second sandbox listened on a busy port";
    } catch (const std::runtime_error& e) {
        // The message must name the port, so that whoever reads it knows which one is taken.
        EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos) << e.what();
    }
}

TEST(SandboxLife, MerchantsNeedTheirOwnIds) {
    sandbox::Options options;
    // A copy of the first merchant gives the list two entries with one id, which the constructor
    // must refuse.
    options.merchants.push_back(options.merchants.front());
    EXPECT_THROW(Sandbox{options}, std::invalid_argument);
}

// The request is held by its own delay while the main thread stops the sandbox. The order is
// recorded before the reply goes out, which is what lets the test know that the request is in
// flight.
TEST(SandboxLife, StopCutsADelayShortAndAnswersWhatIsInFlight) {
    Sandbox sandbox;
    // The client's patience has to outlast the 30 s allowed for the stop below; otherwise a client
    // timeout could be taken for a missing reply.
    test::SandboxClient client(sandbox, 60s);
    auto fields = authorization(kMerchant, "in-flight", card::kApprove);
    fields["E60"] = "delay:120000";
    std::string retCode;
    std::thread request([&] { retCode = client.authorize(fields)["retCode"]; });
    // Stopping earlier could meet a request that has not arrived yet, and then no delay would be
    // cut short.
    ASSERT_TRUE(test::waitForOrder(sandbox, kMerchant, "in-flight"));

    const auto start = std::chrono::steady_clock::now();
    sandbox.stop();
    // The other thread writes `retCode`, so it may be read only after this join.
    request.join();
    // Far below the delay: stop() did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(retCode, code::kSuccess);
    sandbox.stop();  // a second stop does nothing
    // A new client finds nobody listening: the result is empty, not an error reply.
    EXPECT_FALSE(test::SandboxClient(sandbox).postToVerify("T03=x"));
}

}  // namespace
}  // namespace veltrane
