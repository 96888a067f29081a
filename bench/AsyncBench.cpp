// Order queries through the non-blocking form against the loopback sandbox, the benchmark's thread
// playing the app's main thread (headless backend, the loop below): how many queries a second at
// 1 to 64 at once, and the longest the main thread was held in one go while they ran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Support.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/platform/headless.h"

namespace {

using Clock = std::chrono::steady_clock;

veltrane::bench::QuerySandbox& sandbox() {
    // A server thread for every query in flight.
    static veltrane::bench::QuerySandbox instance(64);
    instance.useConfiguration();
    return instance;
}

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// The main loop of an app: it runs what is waiting, then looks again a moment later. A stall is one
// stretch on the main thread: starting one query (its client is made there), or running the
// completions that were waiting together.
void BM_ConcurrentAsyncQueries(benchmark::State& state) {
    auto& s = sandbox();
    veltrane::headless::install();
    const auto inFlight = static_cast<int>(state.range(0));
    Clock::duration longestStart{};
    Clock::duration longestDrain{};
    bool ok = true;
    for (auto _ : state) {
        int delivered = 0;
        for (int i = 0; i < inFlight; ++i) {
            const auto start = Clock::now();
            veltrane::queryAsync(s.queryRequest(), [&](std::shared_ptr<veltrane::VeltraneReturnArgs> result) {
                ++delivered;
                ok = ok && result->orderstatus == "02";
            });
            longestStart = std::max(longestStart, Clock::now() - start);
        }
        while (delivered < inFlight) {
            const auto start = Clock::now();
            if (veltrane::headless::runPendingTasks() > 0) {
                longestDrain = std::max(longestDrain, Clock::now() - start);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    if (!ok) state.SkipWithError("unexpected reply");
    state.SetItemsProcessed(state.iterations() * inFlight);
    state.counters["longest_stall_us"] = microseconds(std::max(longestStart, longestDrain));
    state.counters["longest_start_us"] = microseconds(longestStart);
    state.counters["longest_drain_us"] = microseconds(longestDrain);
}
BENCHMARK(BM_ConcurrentAsyncQueries)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();

// From cancel() to the completion of a query that the sandbox holds: how soon the transport's wait
// notices a cancel (the query then reads as timed out). Manual time: the cancel to the delivery.
void BM_CancelToDelivery(benchmark::State& state) {
    auto& s = sandbox();
    veltrane::headless::install();
    auto request = s.queryRequest();
    request.e60 = "querydelay:400";
    Clock::duration longest{};
    for (auto _ : state) {
        const auto queriesBefore = s.gateway().requestCount(veltrane::sandbox::RequestKind::Query);
        bool delivered = false;
        const auto operation = veltrane::queryAsync(
            request, [&](std::shared_ptr<veltrane::VeltraneReturnArgs>) { delivered = true; });
        // Cancelled while the exchange waits for the reply.
        while (s.gateway().requestCount(veltrane::sandbox::RequestKind::Query) == queriesBefore)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto cancelled = Clock::now();
        operation.cancel();
        veltrane::headless::runUntil([&] { return delivered; }, std::chrono::seconds(10));
        const auto waited = Clock::now() - cancelled;
        longest = std::max(longest, waited);
        state.SetIterationTime(std::chrono::duration<double>(waited).count());
    }
    state.counters["longest_ms"] = microseconds(longest) / 1000;
}
BENCHMARK(BM_CancelToDelivery)->UseManualTime()->Iterations(40);

}  // namespace
