#include <gtest/gtest.h>

#include "gateway/Reply.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// Copies by length, so bytes such as 0xFF go in unchanged and no terminator is added.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One call gives one half of the item, chosen by the exact words "key" or "value"; "KEY" or
// "Value" gives empty text. "a=b=c" yields "a" and "b=c", so a value may contain "=" itself. An
// item without "=" yields empty text for both halves, not a key without a value. Nothing is
// decoded: "a%3Db=c+d" splits at the literal "=" and keeps its "+".
TEST(GetKeyVal, SplitsAtTheFirstEquals) {
    Veltrane client("test");
    const struct {
        const char* item;
        const char* keyOrVal;
        const char* expected;
    } cases[] = {
        {"a=b=c", "key", "a"}, {"a=b=c", "value", "b=c"}, {"abc", "key", ""}, {"abc", "value", ""},
        {"=x", "key", ""},     {"=x", "value", "x"},      {"x=", "key", "x"}, {"x=", "value", ""},
        {"a=b", "KEY", ""},    {"a=b", "Value", ""},      {"", "key", ""},    {"a%3Db=c+d", "value", "c+d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " / " + c.keyOrVal);
        EXPECT_EQ(client.getKeyVal(c.item, c.keyOrVal), c.expected);
    }
}

// Each call starts with a new client and an empty record, so a field found set afterwards came
// from this body. The last argument is true only in the tests below that look at the console
// lines.
VeltraneReturnArgs read(std::string_view body, internal::ReplyTable table) {
    Veltrane client("test");
    VeltraneReturnArgs result;
    internal::readReply(client, bytesOf(body), table, result, false);
    return result;
}

// Each row checks one field through a member pointer, so a body appears once for every field of
// interest. REDIRECTURL and redirectUrl fill the same field, and the later one in the body wins. A
// repeated retCode is different: "retCode=00&retCode=05" gives neither value but kNoUsableAnswer,
// so contradicting results cannot pass as success. Keys are case-sensitive ("retcode=00" sets
// nothing), values keep their percent signs and plus signs, and empty items between or around "&"
// are skipped.
TEST(ReplyReading, AuthorizationTable) {
    const auto table = internal::authorizationReplyTable();
    const struct {
        const char* body;
        std::string VeltraneReturnArgs::*field;
        std::string_view expected;
    } cases[] = {
        {"retCode=00&redirectUrl=U&checktoken=C", &VeltraneReturnArgs::retcode, codes::kSuccess},
        {"retCode=00&redirectUrl=U&checktoken=C", &VeltraneReturnArgs::redirectUrl, "U"},
        {"retCode=00&redirectUrl=U&checktoken=C", &VeltraneReturnArgs::checktoken, "C"},
        {"REDIRECTURL=u1&redirectUrl=u2", &VeltraneReturnArgs::redirectUrl, "u2"},
        {"redirectUrl=u2&REDIRECTURL=u1", &VeltraneReturnArgs::redirectUrl, "u1"},
        {"R34=T&R35=2512&R37=M&resultCode=R", &VeltraneReturnArgs::trxToken, "T"},
        {"R34=T&R35=2512&R37=M&resultCode=R", &VeltraneReturnArgs::Expiry, "2512"},
        {"R34=T&R35=2512&R37=M&resultCode=R", &VeltraneReturnArgs::MaskPan, "M"},
        {"R34=T&R35=2512&R37=M&resultCode=R", &VeltraneReturnArgs::resultCode, "R"},
        {"retCode=00&retCode=05", &VeltraneReturnArgs::retcode, codes::kNoUsableAnswer},
        {"retcode=00", &VeltraneReturnArgs::retcode, ""},
        {"retCode=a%26b", &VeltraneReturnArgs::retcode, "a%26b"},
        {"retCode=a+b", &VeltraneReturnArgs::retcode, "a+b"},
        {"R05=02", &VeltraneReturnArgs::orderstatus, ""},  // not an authorization key
        {"&&retCode=00&", &VeltraneReturnArgs::retcode, codes::kSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read(c.body, table).*(c.field), c.expected);
    }
}

// The body ends with R34 and redirectUrl, two keys which the authorization table does accept. Both
// must leave their fields empty here, so the table passed in decides what a reply may set. The
// doubled "&" after retCode checks that an empty item does not stop the reading.
TEST(ReplyReading, StatusTable) {
    const auto table = internal::statusReplyTable();
    const VeltraneReturnArgs result = read(
        "retCode=00&&R03=A1&R04=RRN&R05=02&R09=100&R10=90&R12=10&R14=d&R15=pb&R17=cd&R20=cb&R21=cc&R22=cr&"
        "R23=cdt"
        "&R25=05&R37=411111******1111&PAYWAY=1&R34=TOKEN&redirectUrl=U",
        table);
    EXPECT_EQ(result.retcode, codes::kSuccess);
    EXPECT_EQ(result.authCode, "A1");
    EXPECT_EQ(result.authRRN, "RRN");
    EXPECT_EQ(result.orderstatus, "02");
    EXPECT_EQ(result.approveamount, "100");
    EXPECT_EQ(result.depositamount, "90");
    EXPECT_EQ(result.credamount, "10");
    EXPECT_EQ(result.orderdate, "d");
    EXPECT_EQ(result.paybatchnumber, "pb");
    EXPECT_EQ(result.capDate, "cd");
    EXPECT_EQ(result.credbatchnumber, "cb");
    EXPECT_EQ(result.credcode, "cc");
    EXPECT_EQ(result.credRRN, "cr");
    EXPECT_EQ(result.creddate, "cdt");
    EXPECT_EQ(result.eci, "05");
    EXPECT_EQ(result.MaskPan, "411111******1111");
    EXPECT_EQ(result.payWay, "1");
    EXPECT_TRUE(result.trxToken.empty()) << "R34 is not a status key";
    EXPECT_TRUE(result.redirectUrl.empty());
}

TEST(ReplyReading, OnlyWhatTheReplyCarriesIsSet) {
    const VeltraneReturnArgs result = read("retCode=00&R05=02", internal::statusReplyTable());
    VeltraneReturnArgs expected;
    expected.retcode = codes::kSuccess;
    expected.orderstatus = "02";
    EXPECT_EQ(result.retcode, expected.retcode);
    EXPECT_EQ(result.orderstatus, expected.orderstatus);
    EXPECT_TRUE(result.approveamount.empty());
    EXPECT_TRUE(result.MaskPan.empty());
    // An empty body leaves retcode empty too: the reader invents no code, and the caller has to
    // deal with that.
    EXPECT_TRUE(read("", internal::statusReplyTable()).retcode.empty());
}

// 0xFF can never occur in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD. The damaged code
// therefore stays different from a plain "0", and the items after it are still read.
TEST(ReplyReading, InvalidUtf8IsReadWithReplacementCharacters) {
    const VeltraneReturnArgs result = read("retCode=0\xFF&R05=02", internal::statusReplyTable());
    EXPECT_EQ(result.retcode, "0\xEF\xBF\xBD");
    EXPECT_EQ(result.orderstatus, "02");
}

// Masking applies to the console text alone; the record must keep the real token, since later
// payments need it. The check token appears twice in the body, as its own item and inside the
// redirect address, and both places must be masked. R37 arrives with its middle digits already
// starred and is printed as it came.
TEST(ReplyReading, TokensAndExpiryAreMaskedOnTheConsole) {
    test::ConsoleCapture console;
    Veltrane client("test");
    VeltraneReturnArgs result;
    const std::string checkToken(40, 'c');
    internal::readReply(client,
                        bytesOf("retCode=00&R34=SECRET-TOKEN&R35=2812&R37=411111******1111&checktoken=" +
                                checkToken + "&redirectUrl=https://gw.test/3ds?checktoken=" + checkToken),
                        internal::authorizationReplyTable(), result, true);
    EXPECT_EQ(result.trxToken, "SECRET-TOKEN");
    EXPECT_EQ(result.checktoken, checkToken);
    test::expectCardDataMasked(console, {"SECRET-TOKEN", "2812"});
    // The first line shows the whole reply, so masking has to work on the unsplit text as well as
    // on the single items checked below.
    EXPECT_EQ(console.lines().front(),
              "responseString =>  retCode=00&R34=****&R35=****&R37=411111******1111&checktoken=****"
              "&redirectUrl=https://gw.test/3ds?checktoken=****");
    EXPECT_TRUE(console.contains("key =>  R34\nval =>  ****\n"));
    EXPECT_TRUE(console.contains("key =>  R37\nval =>  411111******1111\n"));
    EXPECT_TRUE(console.contains("key =>  checktoken\nval =>  ****\n"));
    EXPECT_TRUE(console.contains("key =>  redirectUrl\nval =>  https://gw.test/3ds?checktoken=****\n"));
}

// At info a reply is one line; its items are for debugging.
// The authorization's reply items are printed at the default level, its secrets masked; a status
// reply prints none, and the warn level none either.
TEST(ReplyReading, ItemLinesAreInfoLinesWithSecretsMasked) {
    const std::string reply = "retCode=00&R34=tok-secret&R37=411111******1111";
    const struct {
        console::Level level;
        bool printItems;
        std::vector<std::string> lines;
    } cases[] = {
        {console::Level::info,
         true,
         {"responseString =>  retCode=00&R34=****&R37=411111******1111", "key =>  retCode", "val =>  00",
          "key =>  R34", "val =>  ****", "key =>  R37", "val =>  411111******1111"}},
        {console::Level::info, false, {"responseString =>  retCode=00&R34=****&R37=411111******1111"}},
        {console::Level::warn, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        test::ConsoleCapture console(c.level);
        Veltrane client("test");
        VeltraneReturnArgs result;
        internal::readReply(client, bytesOf(reply), internal::authorizationReplyTable(), result,
                            c.printItems);
        EXPECT_EQ(console.lines(), c.lines);
        EXPECT_EQ(result.retcode, "00");
    }
}

}  // namespace
}  // namespace veltrane
