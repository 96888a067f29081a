/*
 * Tests the pool's thread limit and its orderly end by stopping jobs at a gate: while it is shut
 * the arrivals can be counted, and once opened it stays open, so later jobs run straight through.
 * One mutex guards the gate's counters and flag.
 */
#include "async/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltrane::internal {
namespace {

using namespace std::chrono_literals;

// Holds the jobs that wait on it until released, counting how many wait at once.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        highest_ = std::max(highest_, waiting_);
        // Blocked jobs and waitForWaiting share this condition variable with different predicates,
        // so waking just one thread could wake the wrong one.
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
    }
    int highest() {
        const std::lock_guard lock(mutex_);
        return highest_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int highest_ = 0;
    bool open_ = false;
};

TEST(WorkerPool, RunsJobsOffTheCallersThreadAtMostMaxThreadsAtOnce) {
    Gate gate;
    std::atomic<int> done{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    {
        // The gate and counters are declared outside this block and so outlive the pool. Of the 7
        // jobs 3 block and 4 stay queued for the pool's destructor to see through.
        WorkerPool pool(3);
        for (int i = 0; i < 7; ++i) {
            pool.submit([&] {
                if (std::this_thread::get_id() == caller) onCaller = true;
                gate.pass();
                ++done;
            });
        }
        ASSERT_TRUE(gate.waitForWaiting(3));
        EXPECT_EQ(done, 0) << "every job waits at the gate";
        EXPECT_EQ(pool.threadCount(), 3u);
        gate.open();
    }
    EXPECT_EQ(done, 7) << "the pool's end runs every queued job";
    EXPECT_EQ(gate.highest(), 3);
    EXPECT_FALSE(onCaller);
}

}  // namespace
}  // namespace veltrane::internal
