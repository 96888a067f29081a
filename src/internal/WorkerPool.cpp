#include "internal/WorkerPool.h"

#include <algorithm>
#include <utility>

#include "veltrane/http/Transport.h"

namespace veltrane::internal {
namespace {

// Payments are few at a time; more exchanges than this wait for a free thread.
constexpr std::size_t kSharedThreads = 8;

}  // namespace

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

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
    // Statics go in the reverse order of their making, and the pool's destructor waits for jobs that
    // post through the installed transport: it is made first. (The console's sink is made earlier
    // still, by the client each job is handed: loading its configuration prints.)
    http::installedTransport();
    static WorkerPool pool(kSharedThreads);
    return pool;
}

}  // namespace veltrane::internal
