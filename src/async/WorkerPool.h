#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::internal {

// The SDK's own threads for gateway exchanges, so that no caller waits for one. A thread starts when
// a job comes and none is free, up to `maxThreads`; jobs beyond that wait their turn, oldest first.
// Threads stay until the pool goes. Thread-safe.
class WorkerPool {
public:
    // Its threads are named `name` (at most 15 bytes), so that they can be told apart and counted.
    explicit WorkerPool(std::size_t maxThreads, std::string name = "veltrane-worker");
    // Runs the jobs still queued, then joins the threads: a job is never dropped unrun.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; it runs on one of the pool's threads, never inside this call. A job must not
    // throw (the thread would end the process).
    void submit(std::function<void()> job);

    std::size_t threadCount() const;

    // The pool of the asynchronous operations: a few threads, as many exchanges at a time. It lives
    // as long as the process: its threads are never joined.
    static WorkerPool& shared();
    // The pool of the short steps around a non-blocking exchange (making its client, which reads
    // the configuration; building its request): one thread, and never a job that waits for a
    // gateway. Lives as long as the process, as shared().
    static WorkerPool& steps();

private:
    void work();

    const std::size_t maxThreads_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace veltrane::internal
