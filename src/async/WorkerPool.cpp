#include "async/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace veltrane::internal {
namespace {

// Payments are few at a time; more exchanges than this wait for a free thread.
constexpr std::size_t kSharedThreads = 8;
// A step's job takes some 20 µs (a fresh client, a request message), an exchange on an I/O thread
// about ten times that: one thread keeps up with the exchange engine's three.
constexpr std::size_t kStepThreads = 1;

}  // namespace

WorkerPool::WorkerPool(std::size_t maxThreads, std::string name)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)), name_(std::move(name)) {}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // A free thread takes one job: start another while the queue outgrows the free ones.
        if (jobs_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
    }
    queued_.notify_one();
}

std::size_t WorkerPool::threadCount() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::work() {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, and nothing is left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: exiting the process neither waits for a gateway nor joins threads after the
    // libraries they use have cleaned up at exit. Idle threads wait on the pool's own lock until the
    // process ends; a payment cut off that way is what the recovery journal is for.
    static auto* const pool = new WorkerPool(kSharedThreads);
    return *pool;
}

WorkerPool& WorkerPool::steps() {
    static auto* const pool = new WorkerPool(kStepThreads, "veltrane-steps");
    return *pool;
}

}  // namespace veltrane::internal
