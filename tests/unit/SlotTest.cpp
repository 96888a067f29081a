/*
 * Checks a holder for one value that several threads may share: a factory makes the value on first
 * use, exchange swaps it, and with changes it in place while other users wait.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Slot.h"

namespace veltrane::internal {
namespace {

// A global, because the factory is passed as a plain function pointer and can carry no state.
// Other tests use it too, so the count is reset before it is checked.
int defaultsMade = 0;
std::string makeDefault() {
    ++defaultsMade;
    return "default";
}

TEST(Slot, TheDefaultIsMadeOnFirstUseOnly) {
    defaultsMade = 0;
    Slot<std::string> slot(&makeDefault);
    EXPECT_EQ(defaultsMade, 0);
    EXPECT_EQ(slot.get(), "default");
    EXPECT_EQ(slot.get(), "default");
    EXPECT_EQ(defaultsMade, 1);
}

TEST(Slot, ExchangeReturnsWhatItReplaces) {
    Slot<std::string> slot(&makeDefault);
    // Nothing has read the slot yet, so exchange makes the default first in order to return it.
    EXPECT_EQ(slot.exchange("first"), "default");
    EXPECT_EQ(slot.exchange("second"), "first");
    EXPECT_EQ(slot.get(), "second");
    // Without a factory the slot starts from an empty value, here a null pointer.
    Slot<std::shared_ptr<int>> empty;
    EXPECT_EQ(empty.exchange(std::make_shared<int>(7)), nullptr);
    EXPECT_EQ(*empty.get(), 7);
}

TEST(Slot, UsersTakeTurns) {
    Slot<std::vector<int>> slot;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&slot, t] {
            // Unguarded push_back calls from four threads could lose entries or corrupt the
            // vector; taking turns gives 4 x 500 = 2000.
            for (int i = 0; i < 500; ++i) slot.with([t](std::vector<int>& values) { values.push_back(t); });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(slot.get().size(), 2000u);
}

}  // namespace
}  // namespace veltrane::internal
