// The headless backend's main-thread tasks: handed back from any thread, run by the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "veltrane/platform/headless.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

class MainThreadTasks : public ::testing::Test {
protected:
    void SetUp() override {
        headless::install();
        headless::runPendingTasks();  // nothing left over from another test
    }
};

TEST_F(MainThreadTasks, RunOnTheDriversThreadInTheOrderPostedNeverInsideThePost) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    const auto backend = internal::backend();
    backend->runOnMainThread([&] { order.push_back(0); });
    EXPECT_TRUE(order.empty()) << "posting from the main thread runs nothing at once";

    std::thread worker([&] {
        for (int i = 1; i <= 3; ++i) {
            backend->runOnMainThread([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    worker.join();
    EXPECT_EQ(headless::runPendingTasks(), 4u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (const auto& id : threads) EXPECT_EQ(id, mainThread);
    EXPECT_EQ(headless::runPendingTasks(), 0u);
}

TEST_F(MainThreadTasks, ATaskPostedByATaskWaitsForTheNextDrain) {
    const auto backend = internal::backend();
    int ran = 0;
    backend->runOnMainThread([&] {
        ++ran;
        backend->runOnMainThread([&] { ++ran; });
    });
    EXPECT_EQ(headless::runPendingTasks(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(headless::runPendingTasks(), 1u);
    EXPECT_EQ(ran, 2);
}

TEST_F(MainThreadTasks, AThrowingTaskLeavesTheOnesBehindItQueued) {
    const auto backend = internal::backend();
    bool second = false;
    backend->runOnMainThread([] { throw std::runtime_error("app"); });
    backend->runOnMainThread([&] { second = true; });
    EXPECT_THROW(headless::runPendingTasks(), std::runtime_error);
    EXPECT_FALSE(second);
    EXPECT_EQ(headless::runPendingTasks(), 1u);
    EXPECT_TRUE(second);
}

TEST_F(MainThreadTasks, RunUntilWaitsForTasksThatComeLater) {
    const auto backend = internal::backend();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        backend->runOnMainThread([&] { done = true; });
    });
    EXPECT_TRUE(headless::runUntil([&] { return done.load(); }, 10s));
    worker.join();
    EXPECT_FALSE(headless::runUntil([] { return false; }, 20ms)) << "gives up at the timeout";
}

TEST_F(MainThreadTasks, ATaskPostedToAReplacedHeadlessBackendStillRuns) {
    const auto earlier = internal::backend();
    headless::install();
    bool ran = false;
    earlier->runOnMainThread([&] { ran = true; });
    headless::runPendingTasks();
    EXPECT_TRUE(ran);
}

// A worker thread is never joined: it may hand back its task while the process exits, after the
// exit has run the destructors of the statics made before the exit began.
void postAfterTheStaticsAreGone() {
    static std::shared_ptr<internal::Backend>* backend = nullptr;
    std::atexit([] { (*backend)->runOnMainThread([] {}); });  // runs after the statics made below go
    headless::install();
    backend = new std::shared_ptr<internal::Backend>(internal::backend());
    (*backend)->runOnMainThread([] {});
    headless::runPendingTasks();
    std::exit(0);
}

TEST(MainThreadTasksAtExit, ATaskHandedBackWhileTheProcessExitsIsNoUseAfterFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, whose statics start unmade
    EXPECT_EXIT(postAfterTheStaticsAreGone(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane
