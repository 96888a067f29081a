#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/TestSupport.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// The label already ends in a space and the join adds another, so two spaces stand before the
// value.
TEST(Console, LabelAndValueAreJoinedByOneSpace) {
    test::ConsoleCapture console;
    console::print("post data => ", "T03=1");
    console::print("CreatSN start...");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"post data =>  T03=1", "CreatSN start..."}));
}

TEST(Console, MaskValuesHidesOnlyTheNamedKeys) {
    const auto keys = console::kRequestSecretKeys;
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"T03=S1&T13=4111111111111111&T14=2512&E01=123&T16=tok",
         "T03=S1&T13=****&T14=****&E01=****&T16=****"},
        {"T13=&T14=", "T13=&T14="},                            // empty values stay empty
        {"T13=41=11&&x", "T13=****&&x"},                       // value with "=", empty items kept
        {"t13=4111&T133=4111&T13", "t13=4111&T133=4111&T13"},  // exact keys only
        {"", ""},
        {"&T16=abc&", "&T16=****&"},
        {"E62=&&checktoken=0123456789abcdef0123456789abcdef01234567", "E62=&&checktoken=****"},
        // An address with a check token, alone or as a value.
        {"https://gw.test/pay?checktoken=0123abc", "https://gw.test/pay?checktoken=****"},
        {"redirectUrl=https://gw.test/pay?checktoken=0123abc&retCode=00",
         "redirectUrl=https://gw.test/pay?checktoken=****&retCode=00"},
        {"https://gw.test/pay?a=1&checktoken=0123abc", "https://gw.test/pay?a=1&checktoken=****"},
        {"https://gw.test/pay?checktoken=", "https://gw.test/pay?checktoken="},
        {"https://gw.test/r?a=1#checktoken=abc&T03=1", "https://gw.test/r?a=1#checktoken=****&T03=1"},
        {"a?&b#&?#checktoken", "a?&b#&?#checktoken"},  // marks at an item's end, a key without "="
        {"x=T13=4111&x=achecktoken=1", "x=T13=4111&x=achecktoken=1"},  // not a key where it stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(console::maskValues(c.text, keys), c.masked);
    }
}

TEST(Console, LevelsChooseTheLines) {
    const struct {
        console::Level level;
        std::vector<std::string> lines;
    } cases[] = {
        {console::Level::off, {}},
        {console::Level::warn, {"warn", "warn label =>  v"}},
        {console::Level::info,
         {"warn", "warn label =>  v", "info", "info label =>  v", "masked =>  T13=****"}},
        {console::Level::debug,
         {"warn", "warn label =>  v", "info", "info label =>  v", "masked =>  T13=****", "debug",
          "debug label =>  v", "debug masked =>  T13=****"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        test::ConsoleCapture console(c.level);
        EXPECT_EQ(console::level(), c.level);
        console::warn("warn");
        console::warn("warn label => ", "v");
        console::print("info");
        console::print("info label => ", "v");
        console::printMasked(console::Level::info, "masked => ", "T13=4111", console::kRequestSecretKeys);
        console::debug("debug");
        console::debug("debug label => ", "v");
        console::printMasked(console::Level::debug, "debug masked => ", "T13=4111",
                             console::kRequestSecretKeys);
        EXPECT_EQ(console.lines(), c.lines);
    }
}

// The level is read from the environment when the console is first used, so each case runs in a
// process of its own.
TEST(ConsoleDeathTest, TheEnvironmentChoosesTheStartingLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        console::Level level;
        const char* says;
    } cases[] = {
        {"off", console::Level::off, ""},
        {"info", console::Level::info, ""},
        {"warn", console::Level::warn, ""},
        {"debug", console::Level::debug, ""},
        {"", console::Level::info, ""},
        {"verbose", console::Level::info, "VELTRANE_CONSOLE=verbose is not off, warn, info or debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("VELTRANE_CONSOLE", c.value, 1);
        EXPECT_EXIT(std::_Exit(static_cast<int>(console::level())),
                    ::testing::ExitedWithCode(static_cast<int>(c.level)), c.says);
    }
    unsetenv("VELTRANE_CONSOLE");
}

// Lines on stderr go out in one write each: another process writing to the same stderr cannot cut
// between a line and its newline. A packet socket keeps the boundary of every write.
TEST(Console, EachLineIsOneWriteOnStandardError) {
    int packets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets), 0);
    const int savedStderr = dup(STDERR_FILENO);
    // With an empty sink the lines go to stderr, which the next dup2 turns into one end of the
    // socket pair.
    const console::Sink previousSink = console::setSink({});
    const console::Level previousLevel = console::setLevel(console::Level::info);
    dup2(packets[0], STDERR_FILENO);
    console::print("first line");
    console::print("label => ", "value");
    // stderr comes back before any check, since a failure message printed earlier could land in
    // the socket.
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    console::setLevel(previousLevel);
    console::setSink(previousSink);

    std::vector<std::string> writes;
    char buffer[256];
    // Each recv returns one packet, hence one write. MSG_DONTWAIT makes the loop end once the
    // queue is empty instead of blocking.
    for (ssize_t n; (n = recv(packets[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        writes.emplace_back(buffer, n);
    close(packets[0]);
    close(packets[1]);
    EXPECT_EQ(writes, (std::vector<std::string>{"first line\n", "label =>  value\n"}));
}

TEST(Console, LongLinesAreCutAtACharacterWithANote) {
    test::ConsoleCapture console;
    const std::string reply(10'000'000, 'x');
    console::print("responseString => ", reply);
    console::printMasked(console::Level::info, "post data => ", "T13=4111&T04=" + reply,
                         console::kRequestSecretKeys);
    // A three-byte character across the limit is left out whole.
    console::print(std::string(console::kMaxLineBytes - 1, 'a') + "\xE8\xA8\x82" + "tail");
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The limit applies to the text before the note. With a seven-digit count the note is 31 bytes
    // long, so 40 leaves room.
    for (const auto& line : lines) EXPECT_LE(line.size(), console::kMaxLineBytes + 40);
    EXPECT_EQ(lines[0].rfind("responseString =>  xxx", 0), 0u);
    // "responseString => " and the joining space take 19 bytes, so kMaxLineBytes - 19 of the x's
    // are kept and the rest are counted in the note.
    EXPECT_NE(lines[0].find("xxx [" + std::to_string(10'000'000 - (console::kMaxLineBytes - 19)) +
                            " more bytes not shown]"),
              std::string::npos)
        << lines[0].substr(lines[0].size() - 60);
    EXPECT_EQ(lines[1].rfind("post data =>  T13=****&T04=xxx", 0), 0u);
    // The character's three bytes and the four of "tail" make the 7 that are left out; the kept
    // text stops one byte short of the limit.
    EXPECT_EQ(lines[2], std::string(console::kMaxLineBytes - 1, 'a') + " [7 more bytes not shown]");
}

TEST(Console, LinesFromManyThreadsArriveWhole) {
    test::ConsoleCapture console;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) console::print("thread", std::to_string(t));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = console.lines();
    // 8 threads of 200 lines each. A lost line changes the count, and two run together would too.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

}  // namespace
}  // namespace veltrane
