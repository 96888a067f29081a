#include <gtest/gtest.h>

#include <thread>

#include "support/TestSupport.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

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
        {"T03=S1&T13=4111111111111111&T14=2512&E01=123&T16=tok", "T03=S1&T13=****&T14=****&E01=****&T16=****"},
        {"T13=&T14=", "T13=&T14="},                              // empty values stay empty
        {"T13=41=11&&x", "T13=****&&x"},                         // value with "=", empty items kept
        {"t13=4111&T133=4111&T13", "t13=4111&T133=4111&T13"},   // exact keys only
        {"", ""},
        {"&T16=abc&", "&T16=****&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(console::maskValues(c.text, keys), c.masked);
    }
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
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

}  // namespace
}  // namespace veltrane
