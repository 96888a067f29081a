/*
 * Times operations against each other and reduces the samples to medians and quartiles. Two
 * measurements share the summary code: one alternates a subject with its baseline on the calling
 * thread, the other releases a group of threads together and counts what they complete. The
 * scaling measurement is built on the second, pairing a one-thread run with an N-thread run in
 * each round. Ratios are taken within a round and only then summarized, so load that drifts
 * between rounds largely cancels out.
 */
#include "Interleave.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

namespace veltrane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Interpolates linearly between the two nearest ranks. For 10, 20, 30, 40 and q = 0.25 the
// position is 0.75, which gives 10 + 10 * 0.75 = 17.5. The input must be sorted and not empty,
// because size() - 1 wraps around at zero.
double quantile(const std::vector<double>& sorted, double q) {
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    // At q = 1 the position is the last index, and below + 1 would read past the end.
    const auto above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

double microsOf(const Op& op) {
    const auto start = Clock::now();
    op();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

// Takes a copy to sort, so the caller's vector stays in round order. An empty input yields all
// zeros with a count of 0, before quantile could be reached.
Summary summarize(std::vector<double> values) {
    Summary summary;
    summary.count = values.size();
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    summary.median = quantile(values, 0.5);
    summary.q1 = quantile(values, 0.25);
    summary.q3 = quantile(values, 0.75);
    summary.min = values.front();
    summary.max = values.back();
    return summary;
}

Interleaved interleave(const Op& subject, const Op& baseline, const Rounds& rounds, const Op& beforeRound) {
    // Warm-up runs before the first call of beforeRound, so both operations must work without it.
    for (int i = 0; i < rounds.warmupOps; ++i) {
        subject();
        baseline();
    }
    Interleaved result;
    std::vector<double>& subjectMicros = result.subjectRoundMicros;
    std::vector<double>& baselineMicros = result.baselineRoundMicros;
    for (int round = 0; round < rounds.rounds; ++round) {
        if (beforeRound) beforeRound();
        double subjectTotal = 0;
        double baselineTotal = 0;
        for (int op = 0; op < rounds.opsPerRound; ++op) {
            // Rounds start on alternate sides too, so an odd number of ops is no bias either.
            if ((op + round) % 2 == 0) {
                subjectTotal += microsOf(subject);
                baselineTotal += microsOf(baseline);
            } else {
                baselineTotal += microsOf(baseline);
                subjectTotal += microsOf(subject);
            }
        }
        // A ratio of totals, so long ops weigh more: subject times 2 and 4 against baseline 1 and
        // 4 give 6 / 5 = 1.2, not the 1.5 that averaging 2 and 1 would give. opsPerRound must be
        // at least 1, or this is 0 / 0.
        result.ratios.push_back(subjectTotal / baselineTotal);
        subjectMicros.push_back(subjectTotal / rounds.opsPerRound);
        baselineMicros.push_back(baselineTotal / rounds.opsPerRound);
    }
    result.ratio = summarize(result.ratios);
    result.subjectMicros = summarize(subjectMicros);
    result.baselineMicros = summarize(baselineMicros);
    return result;
}

namespace {

// User plus system time of the whole process, so threads of an in-process server count as well as
// the workers.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The machine's busy CPU time (user, nice, system, interrupts) since boot, from /proc/stat.
double machineCpuSeconds() {
    std::ifstream stat("/proc/stat");
    std::string label;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    // Idle and iowait are read only to reach the interrupt fields behind them. If the file cannot
    // be read the counts stay 0.
    stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    return static_cast<double>(user + nice + system + irq + softirq) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

Throughput throughput(const std::function<void(int)>& op, int threads, int opsPerThread) {
    // The extra place is for the calling thread: no worker passes the barrier until the starting
    // readings have been taken.
    std::barrier start(threads + 1);
    std::atomic<long> completed{0};
    // The window closes when the first thread is done: after it, fewer than `threads` threads run,
    // and the stragglers' tail would count against the N-thread figure.
    std::once_flag windowClosed;
    // These plain variables need no lock: one worker writes them inside call_once, and they are
    // read only after the join.
    Clock::time_point end;
    long completedInWindow = 0;
    double cpuEnd = 0;
    double machineEnd = 0;
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < opsPerThread; ++i) {
                op(t);
                completed.fetch_add(1, std::memory_order_relaxed);
            }
            std::call_once(windowClosed, [&] {
                end = Clock::now();
                completedInWindow = completed.load(std::memory_order_relaxed);
                cpuEnd = processCpuSeconds();
                machineEnd = machineCpuSeconds();
            });
        });
    }
    // Read before the release, so that the window also holds the workers' wake-up.
    const double cpuBegin = processCpuSeconds();
    const double machineBegin = machineCpuSeconds();
    const auto begin = Clock::now();
    start.arrive_and_wait();
    // Must come before the window's values are used, since joining is what makes the worker's
    // writes visible here.
    workers.clear();  // joins
    const double cpu = cpuEnd - cpuBegin;
    const double machine = machineEnd - machineBegin;
    const double seconds = std::chrono::duration<double>(end - begin).count();
    // Ops still running when the window closes are not counted: 390 completed in 2 s gives 195 a
    // second. The machine's figure comes in whole clock ticks and can fall below the process's
    // own, hence the floor at 0.
    return {static_cast<double>(completedInWindow) / seconds, cpu / seconds,
            std::max(0.0, machine - cpu) / seconds};
}

Scaling scaling(const std::function<void(int)>& op, int threads, int opsPerThread, int rounds,
                const Op& beforeRound) {
    // The floor of one keeps a warm-up op when opsPerThread is below 4, where the division gives
    // 0.
    throughput(op, threads, std::max(1, opsPerThread / 4));  // warm-up
    Scaling result;
    std::vector<double> one, many, oneCores, otherCores;
    for (int round = 0; round < rounds; ++round) {
        if (beforeRound) beforeRound();
        Throughput single;
        Throughput parallel;
        // Even rounds run the single thread first and odd rounds last, so neither side always gets
        // the state the other left behind.
        if (round % 2 == 0) {
            single = throughput(op, 1, opsPerThread);
            parallel = throughput(op, threads, opsPerThread);
        } else {
            parallel = throughput(op, threads, opsPerThread);
            single = throughput(op, 1, opsPerThread);
        }
        one.push_back(single.perSecond);
        many.push_back(parallel.perSecond);
        oneCores.push_back(single.cores);
        otherCores.push_back(parallel.otherCores);
        // 1 means perfect scaling: 8 threads at 6000 a second against 1000 on one thread give 6000
        // / 8000 = 0.75.
        result.ratios.push_back(parallel.perSecond / (threads * single.perSecond));
    }
    result.ratio = summarize(result.ratios);
    result.oneThread = summarize(one);
    result.nThreads = summarize(many);
    result.oneThreadCores = summarize(oneCores);
    result.otherCores = summarize(otherCores);
    return result;
}

}  // namespace veltrane::bench
