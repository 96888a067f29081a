#pragma once

// Side-by-side measurement: an operation of the SDK and its bare baseline run interleaved op by
// op, so that both see the same machine load, and the figure is the ratio of the two.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::bench {

using Op = std::function<void()>;

// The median of a set of figures and their spread.
struct Summary {
    double median = 0;
    double q1 = 0;  // first and third quartiles
    double q3 = 0;
    double min = 0;
    double max = 0;
    std::size_t count = 0;
};
Summary summarize(std::vector<double> values);

struct Rounds {
    int rounds = 15;       // ratios reported: one a round
    int opsPerRound = 20;  // ops of each variant in a round
    int warmupOps = 5;     // of each variant, before the first round, not timed
};

struct Interleaved {
    std::vector<double> ratios;  // one a round: subject's total time / baseline's total time
    Summary ratio;
    Summary subjectMicros;  // per-op time of each variant, per round (context, not the figure)
    Summary baselineMicros;
    std::vector<double> subjectRoundMicros;  // the same, round by round
    std::vector<double> baselineRoundMicros;
};

// Runs `subject` and `baseline` op by op in turn, the one that goes first alternating from op to op
// (so neither always runs straight after the other, on the other's warm caches). `beforeRound`
// runs untimed before each round.
Interleaved interleave(const Op& subject, const Op& baseline, const Rounds& rounds,
                       const Op& beforeRound = {});

struct Throughput {
    double perSecond = 0;   // ops a second
    double cores = 0;       // the process's CPU time over the run's wall time
    double otherCores = 0;  // the same for everything else the machine ran meanwhile
};
// `threads` threads, each running `op` `opsPerThread` times, released together. `op` gets the
// thread's index. The figures cover the time all `threads` run: until the first one is done.
Throughput throughput(const std::function<void(int)>& op, int threads, int opsPerThread);

struct Scaling {
    std::vector<double> ratios;  // one a round: throughput on N threads / (N × throughput on one)
    Summary ratio;
    Summary oneThread;  // requests a second
    Summary nThreads;
    // The cores one thread's ops keep busy (the client, an in-process server and the kernel's
    // work for both); N such threads need N times as many, so on C cores the ratio cannot pass
    // (C - otherCores) / (N × oneThreadCores).
    Summary oneThreadCores;
    Summary otherCores;  // what other processes kept busy during the runs on N threads
};

// The scaling pair: in each round one run on one thread and one on `threads`, their order
// alternating from round to round.
Scaling scaling(const std::function<void(int)>& op, int threads, int opsPerThread, int rounds,
                const Op& beforeRound = {});

}  // namespace veltrane::bench
