#include "pages/PageDeadline.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Backend.h"

namespace veltrane::internal {

struct PageDeadline::State {
    std::function<void()> task;  // touched on the main thread only
    bool cancelled = false;      // likewise
};

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::chrono::milliseconds::rep> returnPageDeadlineMs{20'000};

// The one thread that waits for every deadline, oldest due first, and hands each due one to its
// main thread. Lives as long as the process: its thread is never joined.
class DeadlineThread {
public:
    static DeadlineThread& shared() {
        static auto* const thread = new DeadlineThread;
        return *thread;
    }

    void add(Clock::time_point due, std::weak_ptr<PageDeadline::State> state) {
        const std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        due_.emplace(due, Waiting{std::move(state), backend()});
        changed_.notify_one();
    }

private:
    struct Waiting {
        std::weak_ptr<PageDeadline::State> state;
        std::shared_ptr<Backend> mainThread;
    };

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = due_.begin();
            if (changed_.wait_until(lock, first->first) != std::cv_status::timeout &&
                Clock::now() < first->first)
                continue;
            Waiting waiting = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            // A deadline already let go of needs no trip to the main thread.
            if (waiting.state.expired()) continue;
            lock.unlock();
            waiting.mainThread->runOnMainThread([state = std::move(waiting.state)] {
                const auto held = state.lock();
                if (!held || held->cancelled) return;
                held->cancelled = true;
                std::exchange(held->task, nullptr)();
            });
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Waiting> due_;
    bool started_ = false;
};

}  // namespace

PageDeadline::PageDeadline(std::chrono::milliseconds delay, std::function<void()> task)
    : state_(std::make_shared<State>()) {
    state_->task = std::move(task);
    DeadlineThread::shared().add(Clock::now() + delay, state_);
}

PageDeadline::~PageDeadline() {
    cancel();
}

PageDeadline& PageDeadline::operator=(PageDeadline&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void PageDeadline::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    state_->task = nullptr;
    state_.reset();
}

std::chrono::milliseconds returnPageDeadline() {
    return std::chrono::milliseconds(returnPageDeadlineMs.load());
}

std::chrono::milliseconds setReturnPageDeadline(std::chrono::milliseconds deadline) {
    return std::chrono::milliseconds(returnPageDeadlineMs.exchange(deadline.count()));
}

}  // namespace veltrane::internal
