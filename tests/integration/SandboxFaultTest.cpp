// Faults a test asks for per request, the timeout recovery's three outcomes, and check tokens.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "SandboxClient.h"
#include "base/Text.h"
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

// Its own currency is TWD. The check-token cases rely on that: a token built over "TWD" is
// accepted even when the request itself says USD.
constexpr std::string_view kMerchant = "SANDBOX-TWD";
// Delays are many times the client's timeout, so a busy machine cannot blur the two.
constexpr auto kClientTimeout = 300ms;
// The number is in milliseconds and equals slowCardDelay in the fixture, so a delay asked for in
// E60 and one triggered by card::kSlow both outlast the 300 ms client by the same margin.
constexpr std::string_view kDelay = "delay:1500";

// The libcurl outcome of posting `body`: how the SDK's default transport would see the exchange.
CURLcode curlPost(const std::string& url, const std::string& body) {
    // The handle is owned here, so curl_easy_cleanup runs after the result of curl_easy_perform
    // has been taken.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string received;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Setting the fields also turns the request into a POST. libcurl keeps only the pointer, so
    // `body` has to outlive the transfer, and it measures the length up to the first NUL.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // curl_easy_setopt is variadic and reads this option as a long, hence the L suffix. The limit
    // of ten seconds keeps a stuck exchange from hanging the test; it would show as
    // CURLE_OPERATION_TIMEDOUT, not as the expected receive error.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10'000L);
    // The unary plus turns the lambda into a plain function pointer. A variadic call would
    // otherwise pass the closure object itself, which libcurl cannot call.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            // Any count other than the one received makes libcurl abort the transfer with
            // CURLE_WRITE_ERROR.
            return size * count;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    // Only the transport's outcome is returned. An HTTP error status would still give CURLE_OK,
    // since CURLOPT_FAILONERROR is not set.
    return curl_easy_perform(curl.get());
}

// GoogleTest builds a new fixture for each test, so every test has its own sandbox. The sandbox is
// declared before the two clients because they are constructed from it, and it is therefore
// destroyed after them.
class SandboxFault : public ::testing::Test {
protected:
    static sandbox::Options options() {
        sandbox::Options o;
        // Sets how long card::kSlow holds back its answer; the slow-card case below has an empty
        // E60 and depends on this value to run into the client's timeout.
        o.slowCardDelay = 1500ms;
        return o;
    }

    Sandbox sandbox{options()};
    test::SandboxClient client{sandbox};
    // Gives up after 300 ms and is used where a timeout is the expected result. Follow-up requests
    // that need their reply go through `client`.
    test::SandboxClient impatient{sandbox, kClientTimeout};
};

TEST_F(SandboxFault, FaultsFromTheFreeFieldOrTheCardNumber) {
    const struct {
        std::string_view e60;
        std::string_view card;
        std::string_view expected;  // "reset", "http500", "noretcode", "badutf8"
    } cases[] = {
        {"reset", card::kApprove, "reset"},
        {"", card::kReset, "reset"},
        {"http500", card::kApprove, "http500"},
        {"", card::kHttp500, "http500"},
        {"my own note,noretcode", card::kApprove, "noretcode"},
        {"", card::kNoRetCode, "noretcode"},
        {"badutf8", card::kApprove, "badutf8"},
        {"", card::kBadUtf8, "badutf8"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string orderNo = "fault-" + std::to_string(++n);
        SCOPED_TRACE(orderNo + " " + std::string(c.expected));
        auto fields = authorization(kMerchant, orderNo, c.card);
        fields["E60"] = std::string(c.e60);
        const std::string body = test::signedMessage(fields);
        if (c.expected == "reset") {
            EXPECT_EQ(curlPost(sandbox.verifyReqURL(), body), CURLE_RECV_ERROR);
            EXPECT_FALSE(sandbox.order(kMerchant, orderNo));
            continue;
        }
        const auto result = client.postToVerify(body);
        ASSERT_TRUE(result);
        auto reply = test::replyItems(result->body);
        if (c.expected == "http500") {
            EXPECT_EQ(result->status, 500);
            EXPECT_EQ(reply["retCode"], code::kGatewayError);
            EXPECT_FALSE(sandbox.order(kMerchant, orderNo));
        } else if (c.expected == "noretcode") {
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(reply.count("retCode"), 0u) << result->body;
            EXPECT_FALSE(reply["resultCode"].empty());
            EXPECT_FALSE(sandbox.order(kMerchant, orderNo));
        } else {
            EXPECT_EQ(result->status, 200);
            EXPECT_FALSE(internal::isUtf8(result->body));
            EXPECT_EQ(reply["retCode"], code::kSuccess);
            EXPECT_EQ(sandbox.order(kMerchant, orderNo)->status, status::kAuthorized);
        }
    }
}

TEST_F(SandboxFault, SlowAnswersComeAfterTheAuthorizationIsRecorded) {
    const struct {
        std::string_view e60;
        std::string_view card;
        std::string_view status;
    } cases[] = {
        {kDelay, card::kApprove, status::kAuthorized},
        {"", card::kSlow, status::kAuthorized},
        {kDelay, card::kDecline, status::kDeclined},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string orderNo = "slow-" + std::to_string(++n);
        SCOPED_TRACE(orderNo);
        auto fields = authorization(kMerchant, orderNo, c.card);
        fields["E60"] = std::string(c.e60);
        // The client stops waiting after 300 ms while the answer is held back for 1500 ms, so no
        // HTTP result exists, only a transport error.
        const auto result = impatient.postToVerify(test::signedMessage(fields));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), httplib::Error::Read);
        // The request may still be in progress on the sandbox's side when the client gives up, so
        // the order is waited for. Declined orders are recorded too, which the third case checks.
        const auto order = test::waitForOrder(sandbox, kMerchant, orderNo);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->status, c.status);
    }
}

// What the SDK does when an authorization times out: query with the same fields and T01 "7", then
// reverse with T01 "9" when the order was authorized. Each trigger acts on its own request only.
TEST_F(SandboxFault, TimeoutRecoveryOutcomes) {
    const struct {
        std::string_view name;
        std::string_view e60;
        std::string_view card;
        std::string_view deposit;
        std::string_view queriedStatus;
        std::string_view reversalCode;  // empty: the order is not authorized, nothing to reverse
        std::string_view finalStatus;
    } cases[] = {
        {"authorized", kDelay, card::kApprove, "0", status::kAuthorized, code::kSuccess, status::kReversed},
        {"captured", kDelay, card::kApprove, "1", status::kCaptured, code::kSuccess, status::kReversed},
        {"declined", kDelay, card::kDecline, "0", status::kDeclined, "", status::kDeclined},
        {"reversal refused", "delay:1500,revfail", card::kApprove, "0", status::kAuthorized,
         code::kReversalRefused, status::kAuthorized},
    };
    // Counts the cases that send a reversal. Three of the four do; the declined one has an empty
    // reversalCode.
    std::size_t reversals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string orderNo = "recovery-" + std::string(c.name);
        auto fields = authorization(kMerchant, orderNo, c.card);
        fields["E60"] = std::string(c.e60);
        fields["T09"] = std::string(c.deposit);
        ASSERT_FALSE(impatient.postToVerify(test::signedMessage(fields)));
        // The order has to exist before the query goes out; otherwise the query could come back
        // with kUnknownOrder instead of the status under test.
        ASSERT_TRUE(test::waitForOrder(sandbox, kMerchant, orderNo));

        // The copied fields still hold "delay:1500" in E60, yet this request gets its reply
        // because that trigger applies to authorizations. "revfail" likewise leaves the query
        // alone and shows only in the reversal.
        auto query = client.other(withType(fields, "7"));
        EXPECT_EQ(query["retCode"], code::kSuccess);
        EXPECT_EQ(query["R05"], c.queriedStatus);
        if (!c.reversalCode.empty()) {
            ++reversals;
            EXPECT_EQ(client.other(withType(fields, "9"))["retCode"], c.reversalCode);
        }
        // Read from the sandbox itself after the last step. A refused reversal leaves the order
        // authorized, and a declined order stays as it was.
        EXPECT_EQ(sandbox.order(kMerchant, orderNo)->status, c.finalStatus);
    }
    // Requests whose client gave up are counted as well: four authorizations, all timed out, four
    // queries and three reversals.
    EXPECT_EQ(sandbox.requestCount(RequestKind::Authorization), std::size(cases));
    EXPECT_EQ(sandbox.requestCount(RequestKind::Query), std::size(cases));
    EXPECT_EQ(sandbox.requestCount(RequestKind::Reversal), reversals);
}

TEST_F(SandboxFault, QueryAndReversalDelaysActOnTheirOwnRequests) {
    auto fields = authorization(kMerchant, "late-1", card::kApprove);
    fields["E60"] = "querydelay:1500,reversaldelay:1500";
    // Both triggers are already present in E60 here, but neither slows the authorization, so the
    // patient client gets a normal success.
    EXPECT_EQ(client.authorize(fields)["retCode"], code::kSuccess);
    EXPECT_FALSE(impatient.postToOther(test::signedMessage(withType(fields, "7"))));
    EXPECT_FALSE(impatient.postToOther(test::signedMessage(withType(fields, "9"))));
    // The late reversal was carried out all the same.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 5 ms because the client left before the reversal's answer. The deadline of 20
    // seconds makes a reversal that never happens fail in the expectation below instead of looping
    // forever.
    while (sandbox.order(kMerchant, "late-1")->status != status::kReversed &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(sandbox.order(kMerchant, "late-1")->status, status::kReversed);
}

TEST_F(SandboxFault, DelaysMustBeMillisecondsWithinTheLimit) {
    // The values are, in turn, empty, not a number, negative, above the limit and fractional. One
    // order number serves all five because a refused request records no order.
    for (const auto* e60 : {"delay:", "delay:abc", "delay:-5", "delay:120001", "querydelay:1.5"}) {
        SCOPED_TRACE(e60);
        auto fields = authorization(kMerchant, "bad-delay", card::kApprove);
        fields["E60"] = e60;
        EXPECT_EQ(client.authorize(fields)["retCode"], code::kInvalidValue);
    }
    EXPECT_FALSE(sandbox.order(kMerchant, "bad-delay"));
}

// Check tokens: the SHA-1 of the check-token text (raw values, T10 "0") and a local timestamp of
// the last few minutes.
TEST_F(SandboxFault, CheckTokenIsVerifiedOverRawValuesAndARecentLocalTimestamp) {
    // Read once, so that every token's age is counted from the same instant.
    const auto now = std::chrono::system_clock::now();
    // A query for an order that was never authorized changes nothing in the sandbox, so the cases
    // cannot influence one another. An accepted token shows as kUnknownOrder, a refused one as a
    // check-token error.
    auto fields = withType(authorization(kMerchant, "token-check", card::kApprove), "7");
    fields["T05"] = "USD";  // the SDK sends its own currency; the token carries the order's
    // T05 and T10 are passed separately so that a token can be computed over values that differ
    // from those in the message. The timestamp is appended to the text before hashing.
    const auto sign = [&](std::string_view t05, std::string_view t10,
                          std::chrono::system_clock::time_point when) {
        return test::sha1Hex(test::checkTokenText(fields, t05, t10) + test::localTimestamp(when));
    };
    // Accepted currencies are the one sent (USD), the merchant's (TWD) and none; EUR is neither.
    // An age of four minutes passes and ten does not, nor does a timestamp one minute ahead. The
    // "too short" token has 39 of the 40 digits.
    const struct {
        std::string_view name;
        std::string token;
        bool accepted;
    } cases[] = {
        {"now", sign("USD", "0", now), true},
        {"four minutes ago", sign("USD", "0", now - 4min), true},
        {"the merchant's currency", sign("TWD", "0", now), true},
        {"no currency", sign("", "0", now), true},
        {"ten minutes ago", sign("USD", "0", now - 10min), false},
        {"a minute ahead", sign("USD", "0", now + 1min), false},
        {"another currency", sign("EUR", "0", now), false},
        {"T10 as sent", sign("USD", "1", now), false},
        {"upper-case hex",
         [&] {
             std::string token = sign("USD", "0", now);
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values. Digits pass through unchanged, so only the letters a to f differ from the
             // accepted token.
             for (auto& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return token;
         }(),
         false},
        {"too short", sign("USD", "0", now).substr(1), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so a message printed for an earlier token cannot satisfy
        // this case's check.
        test::ConsoleCapture console;
        auto reply = test::replyItems(client.postToOther(test::message(fields, c.token))->body);
        if (c.accepted) {
            EXPECT_EQ(reply["retCode"], code::kUnknownOrder);  // verified, then looked up
        } else {
            // An empty token is treated as a missing field, and any other wrong one as a failed
            // check; the console text differs in the same way.
            EXPECT_EQ(reply["retCode"], c.token.empty() ? code::kMissingField : code::kCheckTokenFailed);
            EXPECT_TRUE(console.contains(c.token.empty() ? "checktoken is missing" : "check token"))
                << console.text();
        }
    }
}

TEST_F(SandboxFault, ChangedOrEncodedValuesFailTheCheckToken) {
    const auto fields = authorization(kMerchant, "tamper-1", card::kApprove);
    // Computed over the untouched fields, then sent with a message whose T06 was changed from the
    // value that was signed.
    const std::string token = test::sha1Hex(test::checkTokenText(fields, "TWD") +
                                            test::localTimestamp(std::chrono::system_clock::now()));
    auto tampered = fields;
    tampered["T06"] = "1";
    // The prefix "retCode=G06&" is exactly 12 characters long, so the comparison also shows that
    // retCode comes first and that its value ends there.
    EXPECT_EQ(client.postToVerify(test::message(tampered, token))->body.substr(0, 12), "retCode=G06&");

    // A token over the escaped E61 instead of the raw one.
    auto escaped = fields;
    // This only proves something while E61 holds characters that encoding changes; otherwise both
    // tokens would be equal and the request would pass.
    escaped["E61"] = test::encode(fields.at("E61"));
    const std::string escapedToken = test::sha1Hex(test::checkTokenText(escaped, "TWD") +
                                                   test::localTimestamp(std::chrono::system_clock::now()));
    EXPECT_EQ(client.postToVerify(test::message(fields, escapedToken))->body.substr(0, 12), "retCode=G06&");
    EXPECT_FALSE(sandbox.order(kMerchant, "tamper-1"));
}

// Sets the process's time zone for one test (before any sandbox thread starts).
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        // The value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable.
        if (const char* current = std::getenv("TZ")) previous_ = current;
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ when tzset is called, here and again in the
        // destructor.
        tzset();
    }
    ~TimeZoneScope() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // An unset TZ means the system's default zone, whereas an empty one would mean UTC, so
            // the two are restored differently.
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the old zone a second time, possibly while another scope is in force.
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// Local timestamps around a change of the clock: a token signed a few minutes before the change, in
// the offset of its time, still verifies a few minutes after it.
TEST(SandboxCheckToken, TokensSignedBeforeAChangeOfTheClockStillVerify) {
    // The rule is spelled out in POSIX form, so no zone database is needed. "CET-1" means one hour
    // ahead of UTC; summer time runs from the last Sunday in March at 02:00 to the last Sunday in
    // October at 03:00. Declared first, it outlives the sandboxes created in the loop.
    const TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    using namespace std::chrono;
    const struct {
        std::string_view name;
        system_clock::time_point now;  // three minutes after the change (01:00 UTC)
    } cases[] = {
        {"summer time ends (02:59 CEST, then 02:02 CET)", sys_days{2024y / October / 27} + 1h + 2min},
        {"summer time begins (01:59 CET, then 03:02 CEST)", sys_days{2024y / March / 31} + 1h + 2min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Options options;
        // Replaces the sandbox's clock with a fixed instant. The time is copied into the lambda,
        // so it does not depend on the loop variable.
        options.now = [now = c.now] { return now; };
        Sandbox sandbox(options);
        test::SandboxClient client(sandbox);
        const auto fields = withType(authorization(kMerchant, "clock-change", card::kApprove), "7");
        // In the autumn case `now` is 01:02 UTC, or 02:02 CET, and the first token is from 00:59
        // UTC, or 02:59 CEST. On the wall clock it looks 57 minutes ahead although it is three
        // minutes old. In spring the same three minutes look like 63.
        for (const auto signedAt : {c.now - 3min, c.now - 1min, c.now}) {
            const auto reply =
                test::replyItems(client.postToOther(test::signedMessage(fields, signedAt))->body);
            EXPECT_EQ(reply.at("retCode"), code::kUnknownOrder) << test::localTimestamp(signedAt);
        }
        // Signed at 00:56 UTC, six minutes before `now`. Its refusal shows that allowing for the
        // change of offset does not widen the accepted age.
        const auto tooOld =
            test::replyItems(client.postToOther(test::signedMessage(fields, c.now - 6min))->body);
        EXPECT_EQ(tooOld.at("retCode"), code::kCheckTokenFailed);
    }
}

}  // namespace
}  // namespace veltrane
