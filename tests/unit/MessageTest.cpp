/*
 * Checks the text a client builds for an order, a row of escaped name=value pairs that ends in a
 * SHA-1 check token, against encodings and digests computed apart from the client. OrganizeTrxData
 * returns the whole text and CreateSN the token alone, which is the digest of the unescaped fields
 * followed by the local time to the second. The expected tokens therefore hold only while the time
 * zone and the clock are both pinned, which the fixture does. A test moves time by changing
 * clock_, which the client reads through its now function.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <ctime>

#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// 2026-12-20 23:59:59 in the fixed zone UTC+8 used by these tests.
constexpr std::chrono::system_clock::time_point kLastSecondOfDay{std::chrono::seconds(1797782399)};

// Fixes the local time zone for one test.
class FixedTimeZone {
public:
    // The old value is copied into a string first, because the pointer from getenv may no longer
    // be valid once setenv has run.
    FixedTimeZone() {
        if (const char* tz = std::getenv("TZ")) previous_ = tz;
        setenv("TZ", "UTC-8", 1);  // POSIX form: eight hours east of UTC
        // Makes the C library take up the new TZ; conversions such as localtime_r need not look at
        // the variable again by themselves.
        tzset();
    }
    ~FixedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // A variable that was unset is removed again rather than left empty, since an empty TZ
            // is a setting of its own.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Holds no value when TZ was not set, which differs from a TZ set to an empty text.
    std::optional<std::string> previous_;
};

// Written apart from the SDK: percent-encoding that keeps only RFC 3986's unreserved characters.
std::string referenceEncode(std::string_view text) {
    std::string out;
    // The bytes are read as unsigned because isalnum is undefined for negative values, which a
    // plain char gives for bytes above 0x7F on many platforms.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two digits and the closing NUL: byte 0xC3 becomes %C3.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The 20 digest bytes become 40 lower-case digits; the two-digit format keeps leading zeros, so
// byte 0x0A gives 0a and not a.
std::string referenceSha1(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (const unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// Gives the message fields distinct contexts to show up in: e61 holds a space, so its escaped and
// raw forms differ, and queryFlag is 1 where the token has 0. E62 is left at its default and stays
// empty in the expected texts.
VeltraneParams fullRequest() {
    VeltraneParams p;
    p.storeID = "S1";
    p.orderNo = "ORD-001";
    p.amount = "1500";
    p.orderDesc = "Tea";
    p.currency = "TWD";
    p.transType = "1";
    p.depositFlag = "0";
    p.queryFlag = "1";
    p.creditCard = "4111111111111111";
    p.expiration = "2812";
    p.installment = "3";
    p.redeemRewards = "0";
    p.trxTokenFlag = "1";
    p.trxToken = "TK";
    p.cvc = "123";
    p.e60 = "free";
    p.e61 = "x y";
    return p;
}

class MessageTest : public ::testing::Test {
protected:
    MessageTest() {
        client_.currency = "TWD";
        // Captures the fixture and reads clock_ at each call, so a later change of clock_ reaches
        // the client without installing a new function.
        client_.now = [this] { return clock_; };
    }
    // Members are built in this order and destroyed in reverse: the zone and the console capture
    // are in place before the client exists and outlast it.
    FixedTimeZone zone_;
    test::ConsoleCapture console_;
    std::chrono::system_clock::time_point clock_ = kLastSecondOfDay;
    Veltrane client_{"test"};
};

TEST_F(MessageTest, Sha1IsFortyLowerCaseHexDigits) {
    // These are the well-known digests of the empty input and of abc, so this test does not lean
    // on referenceSha1.
    EXPECT_EQ(client_.sha1({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(client_.sha1({'a', 'b', 'c'}), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Escaping works byte by byte: a space becomes %20 and not a plus sign, a two-byte UTF-8 character
// becomes two escapes, and a percent sign is escaped even where it already starts an escape, so
// %26 gives %2526.
TEST_F(MessageTest, EncodeKeepsOnlyUnreservedCharacters) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"a b+c", "a%20b%2Bc"},
        {"\xC3\xA9", "%C3%A9"},
        {"%26", "%2526"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(client_.encode(c.text), c.encoded);
    }
    // Byte values 1 to 255 in one text, which is not valid UTF-8 as a whole; the zero byte is not
    // covered here.
    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    EXPECT_EQ(client_.encode(everyByte), referenceEncode(everyByte));
}

// libcurl refuses to escape a text whose escaped form passes 30,000,000 bytes; encode does not.
TEST_F(MessageTest, EncodeTakesAnyLength) {
    // Each space grows to three bytes, so 10,000,001 of them give 30,000,003, just past the limit.
    const std::string spaces(10'000'001, ' ');
    std::string encoded;
    ASSERT_NO_THROW(encoded = client_.encode(spaces));
    std::string expected;
    for (std::size_t i = 0; i < spaces.size(); ++i) expected.append("%20");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 30 MB.
    EXPECT_TRUE(encoded == expected) << "escaped " << encoded.size() << " bytes";

    // A character cut between two pieces comes out whole.
    const std::string straddling = std::string((1 << 20) - 1, 'a') + "\xC3\xA9";
    // The 1,048,575 letters put byte C3 last in the first 1,048,576 bytes and A9 first in the
    // next, so a cut at that size falls inside the character.
    EXPECT_EQ(client_.encode(straddling), std::string((1 << 20) - 1, 'a') + "%C3%A9");

    // The same long text must also pass as a field of a whole message.
    VeltraneParams request = fullRequest();
    request.orderDesc = spaces;
    EXPECT_NO_THROW(client_.OrganizeTrxData(request));
}

TEST_F(MessageTest, AllDefaultRequestStillCarriesEveryField) {
    VeltraneParams empty;
    const std::string message = client_.OrganizeTrxData(empty);
    const std::string expectedFields =
        "T03=&T02=&T06=&T04=&T05=TWD&T01=&T09=&T10=&T13=&T14=&E03=&E04=&E55=&T16=&E01=&E60=&E61=&E62=&&"
        "checktoken=";
    // Stops the test on a mismatch, so the token below is cut from a text known to be long enough;
    // substr throws when its start lies past the end.
    ASSERT_EQ(message.substr(0, expectedFields.size()), expectedFields);
    const std::string token = message.substr(expectedFields.size());
    // The token's text differs from the message's in two places even for an empty request: T05 is
    // the request's own currency, here empty, and T10 is 0.
    EXPECT_EQ(token, referenceSha1(
                         "T03=&T02=&T06=&T04=&T05=&T01=&T09=&T10=0&T13=&T14=&E03=&E04=&E55=&T16=&E01=&E60=&"
                         "E61=&E62=&20261220235959"));
}

TEST_F(MessageTest, FullRequestAndItsCheckToken) {
    VeltraneParams request = fullRequest();
    request.currency = "USD";  // differs from the merchant's
    const std::string message = client_.OrganizeTrxData(request);
    EXPECT_EQ(
        message,
        "T03=S1&T02=ORD-001&T06=1500&T04=Tea&T05=TWD&T01=1&T09=0&T10=1&T13=4111111111111111&T14=2812&E03=3"
        "&E04=0&E55=1&T16=TK&E01=123&E60=free&E61=x%20y&E62=&&checktoken=" +
            referenceSha1("T03=S1&T02=ORD-001&T06=1500&T04=Tea&T05=USD&T01=1&T09=0&T10=0&T13=4111111111111111"
                          "&T14=2812&E03=3&E04=0&E55=1&T16=TK&E01=123&E60=free&E61=x y&E62=&20261220235959"));
    // E62= is four characters long, so the double ampersand must start four past the place where
    // E62= was found; find returns the first one in the message.
    EXPECT_EQ(message.find("&&"), message.find("E62=&&checktoken=") + 4)
        << "the only empty pair is before checktoken";
}

// Values the gateway must see as they were written: every value is escaped in the message and raw
// in the check token.
TEST_F(MessageTest, EveryValueIsEscapedInTheMessageAndRawInTheToken) {
    // Each value holds something the format or the escaping could trip over: unescaped, x&T06=1
    // would add a second T06 pair to the message.
    const char* values[] = {"Tea & Cake", "x&T06=1", "1+1", "100%", "caf\xC3\xA9", "a=b"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        VeltraneParams request;
        request.orderDesc = value;
        request.e61 = value;
        const std::string message = client_.OrganizeTrxData(request);
        // The ampersands on both sides make the match cover the whole value and not just its
        // beginning.
        EXPECT_NE(message.find("&T04=" + referenceEncode(value) + "&"), std::string::npos) << message;
        EXPECT_NE(message.find("&E61=" + referenceEncode(value) + "&"), std::string::npos) << message;
        // The token is the last 40 characters of the message.
        EXPECT_EQ(message.substr(message.size() - 40),
                  referenceSha1("T03=&T02=&T06=&T04=" + std::string(value) +
                                "&T05=&T01=&T09=&T10=0&T13=&T14=&E03=&E04=&E55=&T16=&E01=&E60=&E61=" + value +
                                "&E62=&20261220235959"));
    }
}

TEST_F(MessageTest, TokenFollowsTheClockSecond) {
    VeltraneParams request = fullRequest();
    const std::string first = client_.CreateSN(request);
    // Two calls within one second give the same token, as nothing but the fields and the time
    // enters it.
    EXPECT_EQ(client_.CreateSN(request), first);
    clock_ += 999ms;  // still 23:59:59
    EXPECT_EQ(client_.CreateSN(request), first);
    clock_ += 1ms;  // the next day: 20261221000000
    const std::string next = client_.CreateSN(request);
    EXPECT_NE(next, first);
    EXPECT_EQ(next, referenceSha1(
                        "T03=S1&T02=ORD-001&T06=1500&T04=Tea&T05=TWD&T01=1&T09=0&T10=0&T13=4111111111111111"
                        "&T14=2812&E03=3&E04=0&E55=1&T16=TK&E01=123&E60=free&E61=x y&E62=&20261221000000"));
}

// With several merchants, `currency` holds the last one's: the message carries the order's own.
TEST_F(MessageTest, T05IsTheCurrencyOfTheRequestsMerchant) {
    client_.currency = "USD";  // the last merchant of the file
    // Only S1 tells the merchant's entry from the client's currency, since S2 has the same USD as
    // the client. S404 has no entry and falls back to the client's currency.
    client_.mersDict["S1"] = {{"currency", "TWD"}};
    client_.mersDict["S2"] = {{"currency", "USD"}};
    const struct {
        const char* storeID;
        const char* t05;
    } cases[] = {{"S1", "&T05=TWD&"}, {"S2", "&T05=USD&"}, {"S404", "&T05=USD&"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storeID);
        VeltraneParams request;
        request.storeID = c.storeID;
        EXPECT_NE(client_.OrganizeTrxData(request).find(c.t05), std::string::npos);
    }
}

// T10 is always 0 in the token's text, so requests that differ in queryFlag alone share a token
// while their messages differ.
TEST_F(MessageTest, QueryFlagNeverReachesTheToken) {
    VeltraneParams a = fullRequest();
    VeltraneParams b = fullRequest();
    b.queryFlag = "anything";
    EXPECT_EQ(client_.CreateSN(a), client_.CreateSN(b));
}

// The token is a digest of the card data: its line is masked, and so is it in the message.
TEST_F(MessageTest, ConsoleNeverShowsTheToken) {
    VeltraneParams request = fullRequest();
    client_.CreateSN(request);
    // Compares the full list of lines, so any extra line printed since the fixture was built fails
    // the test too.
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"CreatSN start...", "****"}));
    test::expectCardDataMasked(console_, {request.creditCard});
}

TEST(DefaultClock, ANewClientStartsWithTheInstalledClock) {
    FixedTimeZone zone;
    VeltraneParams request = fullRequest();
    Veltrane pinned("test");
    pinned.now = [] { return kLastSecondOfDay; };
    // The reference token comes from a client whose clock is set by hand; the client below must
    // match it without being given a clock.
    const std::string tokenAtLastSecond = pinned.CreateSN(request);
    {
        test::DefaultClockScope clock([] { return kLastSecondOfDay; });
        Veltrane client("test");
        EXPECT_EQ(client.CreateSN(request), tokenAtLastSecond);
    }
    // Built after the scope has closed, so it must pick up the restored default; the minute allows
    // for the time between the two clock readings.
    Veltrane afterwards("test");
    EXPECT_LT(std::chrono::abs(afterwards.now() - std::chrono::system_clock::now()), 1min)
        << "the system clock is back";
}

}  // namespace
}  // namespace veltrane
