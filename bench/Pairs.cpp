// veltrane-pairs: every goal of the SDK's speed as a ratio to its bare baseline, both measured side
// by side in one run (see docs/benchmarks.md).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Interleave.h"
#include "Support.h"
#include "base/Files.h"
#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"
#include "http/ExchangeEngine.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Bundle.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/platform/headless.h"

extern char** environ;

namespace veltrane::bench {
namespace {

struct Goal {
    std::string figure;
    Summary ratio;
    std::string target;  // e.g. "<= 1.10"
    bool met;
};

std::vector<Goal> goals;

std::string fixed(double value, int decimals = 3) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

std::string spread(const Summary& s, int decimals = 3) {
    return "median " + fixed(s.median, decimals) + "  IQR " + fixed(s.q1, decimals) + "-" +
           fixed(s.q3, decimals) + "  range " + fixed(s.min, decimals) + "-" + fixed(s.max, decimals) +
           "  (n=" + std::to_string(s.count) + ")";
}

void atMost(const std::string& figure, const Summary& ratio, double limit) {
    goals.push_back({figure, ratio, "<= " + fixed(limit, 2), ratio.median <= limit});
}
void atLeast(const std::string& figure, const Summary& ratio, double limit, int decimals = 2) {
    goals.push_back({figure, ratio, ">= " + fixed(limit, decimals), ratio.median >= limit});
}

std::string statusField(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

long statusKilobytes(const std::string& key) {
    return std::stol(statusField(key));
}

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

std::string memoryTotal() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long kilobytes = 0;
    meminfo >> key >> kilobytes;
    return std::to_string(kilobytes / 1024 / 1024) + " GiB";
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void printMachine() {
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::cout << "# veltrane-pairs, " << date << "\n"
              << "# machine: " << cpuModel() << ", " << std::thread::hardware_concurrency() << " cores, "
              << memoryTotal() << ", load average " << loadAverage() << "\n"
              << "# build: " << VELTRANE_BENCH_BUILD_TYPE << "\n";
}

// --- peak memory: one child process per load, each reading its own peak resident size ---

// In the child: loads `file` once (after a warm-up load of `warm`, which sets up the libraries)
// and prints how far the peak resident size rose above the resident size before the load, and how
// much more the heap holds while what the load gives is alive, in kB.
// The heap's bytes in use, in kB: unlike the resident size, what the allocator keeps after a free
// does not count.
long heapKilobytes() {
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
}

int peakChild(const std::string& variant, const std::filesystem::path& warm,
              const std::filesystem::path& file) {
    console::setSink([](std::string_view) {});
    const Bytes key = internal::configurationKeyInUse();
    long kept = 0;  // the bare loads give a count alone
    const auto load = [&](const std::filesystem::path& path) -> std::size_t {
        if (variant == "bare") return bareLoad(path, key);
        if (variant == "simdjson") return bareSimdjsonLoad(path, key);
        if (variant == "sax") return bareSaxLoad(path, key);
        Bundle::setMain(path.parent_path());
        const Veltrane client;
        // The client is alive here, so its entries count in the peak.
        kept = heapKilobytes();
        return client.mersDict.size() + (client.confError ? 1'000'000'000 : 0);
    };
    load(warm);
    // "5" resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKilobytes("VmRSS");
    const long heapBefore = heapKilobytes();
    kept = heapBefore;
    const std::size_t merchants = load(file);
    const long peak = statusKilobytes("VmHWM");
    std::cout << merchants << " " << (peak - before) << " " << (kept - heapBefore) << "\n";
    return 0;
}

// Runs this program with `arguments` in a child process and returns what it printed; throws
// `failure` when the child did not exit with 0.
std::string childOutput(std::vector<std::string> arguments, const std::string& failure) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{self.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error(failure);
    }
    return text;
}

// What a peak-memory child saw, in kB.
struct Peak {
    long rise = 0;  // of the peak resident size during the load
    long kept = 0;  // of the heap in use while the load's result is alive
};

// Runs this program as a peak-memory child and returns what it saw.
Peak peakOf(const std::string& variant, const MerchantFile& warm, const MerchantFile& file, int merchants) {
    std::istringstream fields(
        childOutput({"--peak-child", variant, "--warm", warm.path().string(), "--file", file.path().string()},
                    "the " + variant + " memory child failed"));
    long loaded = 0;
    Peak peak;
    fields >> loaded >> peak.rise >> peak.kept;
    if (loaded != merchants)
        throw std::runtime_error("the " + variant + " child loaded " + std::to_string(loaded));
    return peak;
}

void peakMemory(int rounds) {
    const MerchantFile warm(1);
    const MerchantFile file(10'000);
    // Against each bare load in turn, the SDK's and the bare child alternating; the nlohmann SAX pass
    // is context, as in the time pair.
    for (const std::string bare : {"bare", "simdjson", "sax"}) {
        std::vector<double> ratios, sdkMiB, bareMiB, keptMiB;
        for (int round = 0; round < rounds; ++round) {
            Peak sdk;
            long b = 0;
            if (round % 2 == 0) {
                sdk = peakOf("sdk", warm, file, 10'000);
                b = peakOf(bare, warm, file, 10'000).rise;
            } else {
                b = peakOf(bare, warm, file, 10'000).rise;
                sdk = peakOf("sdk", warm, file, 10'000);
            }
            const long s = sdk.rise;
            keptMiB.push_back(static_cast<double>(sdk.kept) / 1024);
            sdkMiB.push_back(static_cast<double>(s) / 1024);
            bareMiB.push_back(static_cast<double>(b) / 1024);
            ratios.push_back(static_cast<double>(s) / static_cast<double>(b));
        }
        const Summary ratio = summarize(ratios);
        const std::string name = bare == "bare"       ? "bare"
                                 : bare == "simdjson" ? "bare decrypt + simdjson parse"
                                                      : "bare decrypt + nlohmann SAX pass (context)";
        std::cout << "load peak memory, 10,000 merchants: SDK / " << name << "  " << spread(ratio) << "\n"
                  << "  SDK  MiB " << spread(summarize(sdkMiB), 1) << "\n"
                  << "  bare MiB " << spread(summarize(bareMiB), 1) << "\n";
        if (bare == "bare") {
            atMost("load peak memory / bare, 10,000 merchants", ratio, 1.15);
        } else if (bare == "sax") {
            // The bare passes keep nothing; the client keeps every entry, which no parser saves.
            std::cout << "  of the SDK's, the heap the client's entries hold MiB "
                      << spread(summarize(keptMiB), 1) << "\n";
        } else {
            atMost("load peak memory / bare decrypt + simdjson parse, 10,000 merchants", ratio, 1.0);
        }
    }

    // Growth: the same rise per merchant at ten times and a hundred times the size.
    std::cout << "load peak memory per merchant (kB), SDK and bare:\n";
    std::vector<double> perMerchant;
    for (const int merchants : {1'000, 10'000, 100'000}) {
        const MerchantFile sized(merchants);
        const double s = static_cast<double>(peakOf("sdk", warm, sized, merchants).rise) / merchants;
        const double b = static_cast<double>(peakOf("bare", warm, sized, merchants).rise) / merchants;
        perMerchant.push_back(s);
        std::cout << "  " << merchants << " merchants: SDK " << fixed(s, 2) << "  bare " << fixed(b, 2)
                  << "\n";
    }
    const double growth = perMerchant.back() / perMerchant[1];
    std::cout << "  SDK per-merchant peak at 100,000 / at 10,000: " << fixed(growth, 3) << "\n";
    Summary linear;
    linear.median = linear.q1 = linear.q3 = linear.min = linear.max = growth;
    linear.count = 1;
    atMost("load peak memory per merchant, 100,000 / 10,000 (linear)", linear, 1.15);
}

// --- time ---

void loadTime(int rounds) {
    const MerchantFile file(10'000);
    const Bytes key = internal::configurationKeyInUse();
    Bundle::setMain(file.directory());
    // Each bare load against the SDK's, both checked to have read every merchant.
    const auto against = [&](const std::string& name,
                             std::size_t (*bare)(const std::filesystem::path&, const Bytes&)) {
        std::size_t loaded = 0;
        std::size_t bareLoaded = 0;
        const auto pair = interleave(
            [&] {
                const Veltrane client;
                loaded = client.mersDict.size();
            },
            [&] { bareLoaded = bare(file.path(), key); }, Rounds{rounds, 4, 1});
        if (loaded != 10'000)
            throw std::runtime_error("the load read " + std::to_string(loaded) + " merchants");
        if (bareLoaded != 10'000)
            throw std::runtime_error("the " + name + " load read " + std::to_string(bareLoaded));
        return pair;
    };
    const auto result = against("bare", bareLoad);
    const auto simdjson = against("simdjson", bareSimdjsonLoad);
    // Context for the simdjson pair: the same load with nlohmann's own fastest parse (events, no
    // tree), which the SDK must use. Its share of the ratio is the library's; the rest is the loader's.
    const auto sax = against("SAX", bareSaxLoad);
    std::cout << "load time, 10,000 merchants: SDK / bare decrypt + simdjson parse  "
              << spread(simdjson.ratio) << "\n  simdjson bare ms median "
              << fixed(simdjson.baselineMicros.median / 1000, 2) << "\n";
    atMost("load time / bare decrypt + simdjson parse, 10,000 merchants", simdjson.ratio, 1.5);
    std::cout << "  context: SDK / bare decrypt + nlohmann SAX pass  " << spread(sax.ratio)
              << "\n  nlohmann SAX bare ms median " << fixed(sax.baselineMicros.median / 1000, 2)
              << "  (nlohmann SAX bare / simdjson bare "
              << fixed(sax.baselineMicros.median / simdjson.baselineMicros.median, 2) << ")\n";
    std::cout << "load time, 10,000 merchants: SDK / bare  " << spread(result.ratio) << "\n";
    Summary sdkMillis = result.subjectMicros, bareMillis = result.baselineMicros;
    for (Summary* s : {&sdkMillis, &bareMillis}) {
        for (double* v : {&s->median, &s->q1, &s->q3, &s->min, &s->max}) *v /= 1000;
    }
    std::cout << "  SDK  ms " << spread(sdkMillis, 2) << "\n  bare ms " << spread(bareMillis, 2) << "\n";
    atMost("load time / bare, 10,000 merchants", result.ratio, 1.15);
}

void printTimes(const std::string& figure, const Interleaved& pair, const std::string& subject,
                const std::string& baseline) {
    std::cout << figure << "  " << spread(pair.ratio) << "\n"
              << "  " << subject << " us " << spread(pair.subjectMicros, 0) << "\n"
              << "  " << baseline << " us " << spread(pair.baselineMicros, 0) << "\n";
}

// A query's pairs: `query` beside the best bare client posting the same message to `url`, and for
// context the naive bare POST beside the best one. `sign` makes the message, before each round.
void queryPairs(const std::string& name, const Op& query, const std::function<std::string()>& sign,
                const std::string& url, const std::filesystem::path& authorities, int rounds) {
    std::string message;
    const auto signRound = [&] { message = sign(); };
    BareClient best(authorities);
    const auto bestPost = [&] {
        if (!best.post(url, message)) throw std::runtime_error("the bare POST failed");
    };
    const Interleaved fresh = interleave(query, bestPost, Rounds{rounds, 200, 20}, signRound);
    printTimes(name + " query, fresh client / best bare client", fresh, "SDK ", "bare");
    atMost(name + " query on a fresh client / best bare client", fresh.ratio, 1.05);

    const auto naive = [&] {
        if (!naivePost(url, message, authorities)) throw std::runtime_error("the naive POST failed");
    };
    const Interleaved context = interleave(naive, bestPost, Rounds{rounds, 100, 10}, signRound);
    printTimes(name + " naive bare POST / best bare client (context)", context, "naive", "best ");
}

// Where a plain-http query's time goes beyond the best bare client's: the exchange itself (the SDK's
// transport alone posting the same message, beside the best bare client), and the SDK's own work that
// the bare client does not do (the fresh query beside the transport alone): the configuration key
// and file checked on disk, the message built and signed, the console lines, the reply read.
void queryShares(const QuerySandbox& sandbox, const Op& query, int rounds) {
    std::string message;
    const auto signRound = [&] { message = sandbox.queryMessage(); };
    const auto transport = http::installedTransport();
    const auto transportPost = [&] {
        const http::Result posted =
            transport->post(sandbox.otherReqURL(), message, "application/x-www-form-urlencoded");
        if (posted.status != 200) throw std::runtime_error("the transport's POST failed");
    };
    BareClient best;
    const auto bestPost = [&] {
        if (!best.post(sandbox.otherReqURL(), message)) throw std::runtime_error("the bare POST failed");
    };
    const Interleaved exchange = interleave(transportPost, bestPost, Rounds{rounds, 200, 20}, signRound);
    printTimes("http query's exchange: the SDK's transport alone / best bare client", exchange, "transport",
               "bare     ");

    // The SDK's own work, round by round: what the query takes beyond the transport alone, and of it
    // what the fresh client takes (one made before the same POST).
    const auto ownWork = [&](const Op& op) {
        const Interleaved beside = interleave(op, transportPost, Rounds{rounds, 200, 20}, signRound);
        std::vector<double> micros;
        for (std::size_t round = 0; round < beside.subjectRoundMicros.size(); ++round)
            micros.push_back(beside.subjectRoundMicros[round] - beside.baselineRoundMicros[round]);
        return summarize(micros);
    };
    const Summary all = ownWork(query);
    const Summary freshClient = ownWork([&] {
        const Veltrane fresh;
        transportPost();
    });
    // What keeps a change on disk seen by the next client: the key found again (the environment, a
    // stat of its file) and a stat of the configuration file.
    const Summary key = ownWork([&] {
        if (!internal::findConfigurationKey().bytes) throw std::runtime_error("no configuration key");
        transportPost();
    });
    const std::filesystem::path configuration = Bundle::main().bundlePath() / "ToolKitConf.json";
    const Summary configurationStat = ownWork([&] {
        if (!internal::regularFileIdentity(configuration)) throw std::runtime_error("no configuration");
        transportPost();
    });
    // The parts alone, on warm caches: amid exchanges they cost more.
    Veltrane client;
    VeltraneParams request = sandbox.queryRequest();
    const Interleaved warm =
        interleave([] { const Veltrane fresh; }, [&] { message = client.OrganizeTrxData(request); },
                   Rounds{rounds, 200, 20});
    std::cout << "http query, the SDK's own work, which the bare client does not do (us a query, amid "
                 "exchanges):\n"
              << "  all of it (fresh query - transport alone) " << spread(all, 1) << "\n"
              << "  = " << fixed(all.median / exchange.baselineMicros.median)
              << " of the best bare client's time\n"
              << "  of it the fresh client " << spread(freshClient, 1) << "\n"
              << "  of that the configuration key found " << spread(key, 1) << "\n"
              << "  and the configuration file's stat " << spread(configurationStat, 1) << "\n"
              << "  the rest (the message and its check token, the reply read, the console lines), "
                 "the difference of the medians "
              << fixed(all.median - freshClient.median, 1) << "\n"
              << "  (their instructions: scripts/query-instructions.sh)\n"
              << "  warm and alone: a fresh client " << spread(warm.subjectMicros, 1)
              << "\n  warm and alone: the message built and signed " << spread(warm.baselineMicros, 1)
              << "\n";
}

void queryTime(const QuerySandbox& sandbox, int rounds) {
    sandbox.useConfiguration();
    const auto query = [&] {
        if (!sandbox.queryWithFreshClient()) throw std::runtime_error("the query failed");
    };
    queryPairs(
        "http", query, [&] { return sandbox.queryMessage(); }, sandbox.otherReqURL(), {}, rounds);
    queryShares(sandbox, query, rounds);

    const HttpsGateway gateway;
    gateway.useConfiguration();
    const auto previous =
        http::installTransport(std::make_shared<http::CurlTransport>(http::Timeouts{}, gateway.bundle()));
    const auto secureQuery = [&] {
        if (!gateway.queryWithFreshClient()) throw std::runtime_error("the https query failed");
    };
    queryPairs(
        "https", secureQuery, [&] { return gateway.queryMessage(); }, gateway.url(), gateway.bundle(),
        rounds);
    http::installTransport(previous);
}

void threadScaling(const QuerySandbox& sandbox, int rounds) {
    sandbox.useConfiguration();
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 2; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);

    std::string message;
    const auto sign = [&] { message = sandbox.queryMessage(); };
    const auto sdk = [&](int) {
        if (!sandbox.queryWithFreshClient()) throw std::runtime_error("the query failed");
    };
    // One best bare client a thread.
    std::vector<std::unique_ptr<BareClient>> clients;
    for (int t = 0; t < cores; ++t) clients.push_back(std::make_unique<BareClient>());
    const auto bare = [&](int thread) {
        if (!clients[static_cast<std::size_t>(thread)]->post(sandbox.otherReqURL(), message))
            throw std::runtime_error("the bare POST failed");
    };
    constexpr int kOpsPerThread = 100;
    for (const int n : counts) {
        const Scaling s = scaling(sdk, n, kOpsPerThread, rounds, sign);
        const Scaling b = scaling(bare, n, kOpsPerThread, rounds, sign);
        std::cout << "query throughput, " << n << " threads / " << n << " x one thread:\n"
                  << "  SDK  " << spread(s.ratio) << "\n"
                  << "  bare " << spread(b.ratio) << "\n"
                  << "  SDK requests/s on " << n << " threads " << spread(s.nThreads, 0) << "\n"
                  << "  bare requests/s on " << n << " threads " << spread(b.nThreads, 0) << "\n"
                  << "  cores kept busy by one SDK thread's queries " << spread(s.oneThreadCores, 2) << "\n"
                  << "  cores kept busy by other processes meanwhile " << spread(s.otherCores, 2) << "\n"
                  << "  ceiling of the ratio: (" << cores << " - " << fixed(s.otherCores.median, 2) << ") / ("
                  << n << " x " << fixed(s.oneThreadCores.median, 2) << ") = "
                  << fixed(std::min(1.0, (cores - s.otherCores.median) / (n * s.oneThreadCores.median)), 2)
                  << "\n";
        atLeast("query throughput on " + std::to_string(n) + " threads / " + std::to_string(n) + " x one",
                s.ratio, 0.8);
        if (n == cores)
            atLeast("sandbox requests/s, " + std::to_string(n) + " bare clients", b.nThreads, 20'000, 0);
    }
}

// --- the journal ---

// The median time of `samples` flushes of a small rewrite of one file in `directory`: what one
// flush of the journal's disk costs now. `before` runs untimed before each flush.
double medianFlushMicros(const std::filesystem::path& directory, int samples,
                         const std::function<void()>& before = {}) {
    const auto path = directory / "flush-probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    const std::string text(200, 'x');
    std::vector<double> micros;
    for (int i = 0; i < samples; ++i) {
        if (before) before();
        const auto start = std::chrono::steady_clock::now();
        if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot flush " + path.string());
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    std::filesystem::remove(path);
    return summarize(micros).median;
}

class LastResult : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override { last = std::move(result); }
    std::shared_ptr<VeltraneReturnArgs> last;
};

// Hands each record to a function.
class CountingResult : public ProcessResultDelegate {
public:
    explicit CountingResult(std::function<void(const std::shared_ptr<VeltraneReturnArgs>&)> each)
        : each_(std::move(each)) {}
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override { each_(result); }

private:
    std::function<void(const std::shared_ptr<VeltraneReturnArgs>&)> each_;
};

// A token payment through the coordinator with the journal on and off, side by side, and what the
// journal adds in flushes of the same disk, each round's flush measured just before it. Approved, it
// has two flushes that its outcome needs: the entry before the request leaves (written while the
// connection opens) and the answer before the app sees it; declined, only the first.
void journalCost(const QuerySandbox& sandbox, int rounds, bool approved) {
    sandbox.useConfiguration();
    const auto directory =
        std::filesystem::temp_directory_path() / ("veltrane-pairs-journal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto previous = AppCoordinator::setJournalDirectory(directory);
    const auto receiver = std::make_shared<LastResult>();
    AppCoordinator coordinator;
    coordinator.delegate = receiver;
    static int orders = 0;  // the sandbox refuses a number twice
    const std::string_view expected = approved ? codes::kSuccess : sandbox::code::kCardDeclined;
    const auto pay = [&](bool journaled) {
        AppCoordinator::setJournalDirectory(journaled ? directory : std::filesystem::path());
        VeltraneParams request;
        request.storeID = "SANDBOX-USD";
        request.orderNo = "PAIR-" + std::to_string(++orders);
        request.amount = "1500";
        request.currency = "USD";
        request.transType = "1";
        request.depositFlag = "0";
        request.creditCard = std::string(approved ? sandbox::card::kApprove : sandbox::card::kDecline);
        request.expiration = "2912";
        coordinator.payWithTrxToken(request);
        if (!receiver->last || receiver->last->retcode != expected)
            throw std::runtime_error("the token payment did not end as expected");
    };
    std::vector<double> flushes;
    // Context: a flush as a payment meets it, after a bare payment's time without one. This disk
    // flushes faster straight after another flush, as the probe's are.
    std::vector<double> spacedFlushes;
    const Interleaved pair =
        interleave([&] { pay(true); }, [&] { pay(false); }, Rounds{rounds, 40, 5},
                   [&] {
                       flushes.push_back(medianFlushMicros(directory, 21));
                       spacedFlushes.push_back(medianFlushMicros(directory, 21, [&] { pay(false); }));
                   });
    AppCoordinator::setJournalDirectory(previous);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);

    std::vector<double> excess;
    std::vector<double> spacedExcess;
    for (std::size_t round = 0; round < flushes.size(); ++round) {
        const double added = pair.subjectRoundMicros[round] - pair.baselineRoundMicros[round];
        excess.push_back(added / flushes[round]);
        spacedExcess.push_back(added / spacedFlushes[round]);
    }
    const Summary added = summarize(excess);
    const std::string outcome = approved ? "approved" : "declined";
    std::cout << outcome << " token payment, journaled - unjournaled, in median flushes of the disk  "
              << spread(added) << "\n"
              << "  journaled   us " << spread(pair.subjectMicros, 0) << "\n"
              << "  unjournaled us " << spread(pair.baselineMicros, 0) << "\n"
              << "  one flush   us " << spread(summarize(flushes), 0) << "\n"
              << "  one flush after a bare payment us " << spread(summarize(spacedFlushes), 0) << "\n"
              << "  journaled - unjournaled, in such flushes " << spread(summarize(spacedExcess)) << "\n";
    // An approval's answer must be on the disk before the app hears of it: one flush more.
    atMost("journaled " + outcome + " token payment - unjournaled, in flushes", added, approved ? 2.0 : 1.0);
}

// --- non-blocking exchanges ---

using Clock = std::chrono::steady_clock;

double millis(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The main thread's own CPU time: a stall's wall time less this is the time the machine gave its
// core to others.
Clock::duration threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a thread used: CPU time in µs, and the times it waited to be woken (voluntary context
// switches: a wait that blocked, on a lock, a condition, poll or a sleep).
struct ThreadUsage {
    double cpuMicros = 0;
    double wakeUps = 0;
};

// This process's threads' usage so far, by thread name ("main" for the calling thread; the
// in-process sandbox's threads take the program's name), the bare loops' ended threads
// ("bare-loop") among them.
std::map<std::string, ThreadUsage> usageByThread() {
    std::map<std::string, ThreadUsage> usage;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (task.path().filename() == self) name = "main";
        double nanos = 0;
        std::ifstream(task.path() / "schedstat") >> nanos;
        ThreadUsage& used = usage[name];
        used.cpuMicros += nanos / 1000;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) used.wakeUps += std::stod(line.substr(24));
        }
    }
    const LoopThreadUsage loops = bareLoopThreadUsage();
    usage["bare-loop"].cpuMicros += loops.cpuMicros;
    usage["bare-loop"].wakeUps += loops.wakeUps;
    return usage;
}

// Adds to `total` the usage by thread that `run` took.
template <typename Run>
auto addThreadUsage(std::map<std::string, ThreadUsage>& total, Run&& run) {
    const auto before = usageByThread();
    const auto mainBefore = threadCpuTime();
    auto result = run();
    // The main thread's time by its own clock, without the reading of the other threads' files.
    const double mainMicros = std::chrono::duration<double, std::micro>(threadCpuTime() - mainBefore).count();
    for (const auto& [name, used] : usageByThread()) {
        const auto found = before.find(name);
        const ThreadUsage earlier = found == before.end() ? ThreadUsage{} : found->second;
        total[name].cpuMicros += name == "main" ? mainMicros : used.cpuMicros - earlier.cpuMicros;
        total[name].wakeUps += used.wakeUps - earlier.wakeUps;
    }
    return result;
}

// "name CPU-µs/wake-ups" a query, for the threads that took half a µs or more.
std::string perQuery(const std::map<std::string, ThreadUsage>& usage, int queries) {
    std::ostringstream out;
    for (const auto& [name, used] : usage) {
        if (used.cpuMicros / queries >= 0.5) {
            out << " " << name << " " << fixed(used.cpuMicros / queries, 1) << "/"
                << fixed(used.wakeUps / queries, 2);
        }
    }
    return out.str();
}

// The SDK's own threads, by name: its worker pools', the exchange engine's, and any they start
// (a thread takes its creator's name).
int sdkThreads() {
    static const std::set<std::string> names{"veltrane-io", "veltrane-steps", "veltrane-worker",
                                             "veltrane-console"};
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += names.count(name) > 0 ? 1 : 0;
    }
    return count;
}

Summary single(double value) {
    Summary s;
    s.median = s.q1 = s.q3 = s.min = s.max = value;
    s.count = 1;
    return s;
}

// The CPU time of the whole process, every thread's, in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A run's wall time and the process's CPU time for it, in µs a query: with the sandbox in process,
// its share is in both sides' figure.
struct CpuRun {
    Clock::duration took{};
    double cpuMicrosEach = 0;
};

template <typename Run>
CpuRun withCpu(int total, Run&& run) {
    const double before = processCpuSeconds();
    const Clock::duration took = run();
    return {took, (processCpuSeconds() - before) * 1e6 / total};
}

// The app's main thread, played by the benchmark's: it runs what is waiting, then looks again a
// moment later. A stall is one stretch of work on it: starting a query, or the completions that
// were waiting together.
class MainThread {
public:
    // A stretch inside another (a query started by a completion) is part of that one: timed once,
    // so that the clocks' own cost is not paid twice a query.
    template <typename Work>
    void timed(Work&& work) {
        if (timing_) {
            work();
            return;
        }
        timing_ = true;
        const auto start = Clock::now();
        const auto cpuStart = threadCpuTime();
        const bool ran = work();
        timing_ = false;
        if (!ran) return;
        longest_ = std::max(longest_, Clock::now() - start);
        longestCpu_ = std::max(longestCpu_, threadCpuTime() - cpuStart);
    }
    void turn() {
        bool ran = false;
        timed([&] { return ran = headless::runPendingTasks() > 0; });
        if (!ran) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    [[nodiscard]] Clock::duration longest() const { return longest_; }
    // The most CPU time one stall took.
    [[nodiscard]] Clock::duration longestCpu() const { return longestCpu_; }

private:
    Clock::duration longest_{};
    Clock::duration longestCpu_{};
    bool timing_ = false;
};

// `total` order queries through queryAsync, as an app calls it (a fresh client each), `inFlight`
// at a time: each completion starts the next. `watch` runs between the main thread's turns.
// Returns the wall time.
Clock::duration asyncQueries(const QuerySandbox& sandbox, int inFlight, int total, MainThread& main,
                             const std::function<void()>& watch = {}) {
    int started = 0;
    int delivered = 0;
    bool ok = true;
    std::function<void()> startOne = [&] {
        ++started;
        main.timed([&] {
            queryAsync(sandbox.queryRequest(), [&](const std::shared_ptr<VeltraneReturnArgs>& record) {
                ++delivered;
                ok = ok && record->orderstatus == sandbox::status::kAuthorized;
                if (started < total) startOne();
            });
            return true;
        });
    };
    const auto start = Clock::now();
    while (started < std::min(inFlight, total)) startOne();
    while (delivered < total) {
        main.turn();
        if (watch) watch();
    }
    const auto took = Clock::now() - start;
    if (!ok) throw std::runtime_error("a non-blocking query did not find the authorized order");
    return took;
}

// `total` calls of `one(thread)` split over `threads` threads that start together; the wall time.
// Throws `failure` when a call returned false.
Clock::duration onThreads(int threads, int total, const std::function<bool(int thread)>& one,
                          const char* failure) {
    std::latch go(1);
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const int calls = total / threads + (t < total % threads ? 1 : 0);
        workers.emplace_back([&, t, calls] {
            go.wait();
            for (int i = 0; i < calls; ++i) {
                if (!one(t)) failed = true;
            }
        });
    }
    const auto start = Clock::now();
    go.count_down();
    for (auto& worker : workers) worker.join();
    const auto took = Clock::now() - start;
    if (failed) throw std::runtime_error(failure);
    return took;
}

// The same queries posted by `threads` threads, each a best bare blocking client.
Clock::duration blockingQueries(std::vector<std::unique_ptr<BareClient>>& clients, int threads, int total,
                                const std::string& url, const std::string& message) {
    return onThreads(
        threads, total,
        [&](int thread) { return clients[static_cast<std::size_t>(thread)]->post(url, message); },
        "a bare blocking POST failed");
}

// An approved card payment of the sandbox's USD merchant, under an order number of its own (the
// sandbox refuses a number twice).
VeltraneParams cardPayment(const std::string& prefix) {
    static std::atomic<int> orders{0};
    VeltraneParams request;
    request.storeID = "SANDBOX-USD";
    request.orderNo = prefix + std::to_string(++orders);
    request.amount = "1500";
    request.currency = "USD";
    request.transType = "1";
    request.depositFlag = "0";
    request.creditCard = std::string(sandbox::card::kApprove);
    request.expiration = "2912";
    return request;
}

// `total` journaled payments through the coordinator's payWithTrxTokenAsync, `inFlight` at a time:
// each completion starts the next. Returns the wall time.
Clock::duration asyncPayments(AppCoordinator& coordinator, const std::shared_ptr<LastResult>& receiver,
                              int inFlight, int total, MainThread& main, int& mostThreads) {
    int started = 0;
    int delivered = 0;
    bool ok = true;
    std::function<void()> startOne;
    auto counting = std::make_shared<CountingResult>([&](const std::shared_ptr<VeltraneReturnArgs>& record) {
        ++delivered;
        ok = ok && record->retcode == codes::kSuccess;
        if (started < total) startOne();
    });
    coordinator.delegate = counting;
    startOne = [&] {
        ++started;
        main.timed([&] {
            coordinator.payWithTrxTokenAsync(cardPayment("PAY-ASYNC-"));
            return true;
        });
    };
    const auto start = Clock::now();
    while (started < std::min(inFlight, total)) startOne();
    while (delivered < total) {
        main.turn();
        mostThreads = std::max(mostThreads, sdkThreads());
    }
    const auto took = Clock::now() - start;
    coordinator.delegate = receiver;
    if (!ok) throw std::runtime_error("a non-blocking payment was not approved");
    return took;
}

// The same payments, blocking, on `threads` threads of the app's, each with a coordinator of its own.
Clock::duration blockingPayments(int threads, int total) {
    std::vector<AppCoordinator> coordinators(static_cast<std::size_t>(threads));
    std::vector<std::shared_ptr<LastResult>> receivers;
    for (auto& coordinator : coordinators) {
        receivers.push_back(std::make_shared<LastResult>());
        coordinator.delegate = receivers.back();
    }
    return onThreads(
        threads, total,
        [&](int thread) {
            const auto index = static_cast<std::size_t>(thread);
            VeltraneParams request = cardPayment("PAY-BLOCKING-");
            coordinators[index].payWithTrxToken(request);
            return receivers[index]->last && receivers[index]->last->retcode == codes::kSuccess;
        },
        "a blocking payment was not approved");
}

// Journaled payments in flight on the exchange engine beside as many blocking ones on threads of
// the app's, both through the coordinator with the journal on: context, no goal (each flushes its
// entry, so the disk sets the pace of both).
void asyncPaymentsInFlight(int rounds) {
    const auto directory =
        std::filesystem::temp_directory_path() / ("veltrane-pairs-async-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto previous = AppCoordinator::setJournalDirectory(directory);
    AppCoordinator coordinator;
    const auto receiver = std::make_shared<LastResult>();
    MainThread main;
    constexpr int kInFlight = 64;
    constexpr int kTotal = kInFlight * 5;
    int mostThreads = 0;
    asyncPayments(coordinator, receiver, kInFlight, kTotal, main, mostThreads);  // warm-up
    std::vector<double> ratios, sdkRates, blockingRates;
    for (int round = 0; round < std::max(3, rounds / 3); ++round) {
        Clock::duration sdk{}, blocking{};
        if (round % 2 == 0) {
            sdk = asyncPayments(coordinator, receiver, kInFlight, kTotal, main, mostThreads);
            blocking = blockingPayments(kInFlight, kTotal);
        } else {
            blocking = blockingPayments(kInFlight, kTotal);
            sdk = asyncPayments(coordinator, receiver, kInFlight, kTotal, main, mostThreads);
        }
        sdkRates.push_back(kTotal / std::chrono::duration<double>(sdk).count());
        blockingRates.push_back(kTotal / std::chrono::duration<double>(blocking).count());
        ratios.push_back(sdkRates.back() / blockingRates.back());
    }
    AppCoordinator::setJournalDirectory(previous);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::cout << "journaled payWithTrxTokenAsync throughput, 64 in flight / 64 blocking threads  "
              << spread(summarize(ratios)) << "\n"
              << "  non-blocking payments/s " << spread(summarize(sdkRates), 0) << "\n"
              << "  blocking payments/s     " << spread(summarize(blockingRates), 0) << "\n"
              << "  most SDK threads during the non-blocking runs " << mostThreads << "\n"
              << "  main thread's longest stall, ms " << fixed(millis(main.longest()), 2) << "\n";
}

// One side of the async pairs alone, in a process of its own (a memory child, a profiler's run):
// the SDK's queryAsync ("sdk"), the bare loop on the engine's threads ("loop"), or that loop doing
// the query's work too ("work"), against a sandbox of its own.
class LoneSide {
public:
    explicit LoneSide(std::string variant) : variant_(std::move(variant)) {
        sandbox_.useConfiguration();
        headless::install();
    }

    // `total` queries, `inFlight` at a time; the wall time.
    Clock::duration run(int inFlight, int total) {
        if (variant_ == "sdk") return asyncQueries(sandbox_, inFlight, total, main_);
        if (variant_ == "loop") return bareLoop(threads_, inFlight, total, sandbox_.otherReqURL(), message_);
        return bareLoopWithQueryWork(threads_, inFlight, total, sandbox_.otherReqURL(), sandbox_);
    }

    [[nodiscard]] int threads() const { return threads_; }

private:
    const std::string variant_;
    const QuerySandbox sandbox_{64};
    MainThread main_;
    const std::string message_ = sandbox_.queryMessage();
    const int threads_ = internal::engineIoThreads();
};

// In a child: the peak resident memory that `inFlight` queries at once add, in kB, after a warm-up
// of 16 in flight (which makes the libraries', the sandbox's and the pools' threads and buffers).
int inFlightChild(const std::string& variant, int inFlight) {
    LoneSide side(variant);
    side.run(16, 16);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKilobytes("VmRSS");
    side.run(inFlight, inFlight);
    std::cout << (statusKilobytes("VmHWM") - before) << "\n";
    return 0;
}

// One side alone, `inFlight` at a time for `rounds` rounds of 20 times as many, for a profiler
// (perf record, perf trace, valgrind) to look at.
int profileAsync(const std::string& variant, int inFlight, int rounds) {
    LoneSide side(variant);
    const int total = inFlight * 20;
    std::map<std::string, ThreadUsage> usage;
    const auto took = addThreadUsage(usage, [&] {
        Clock::duration all{};
        for (int round = 0; round < rounds; ++round) all += side.run(inFlight, total);
        return all;
    });
    std::cout << variant << ", " << inFlight << " in flight on " << side.threads()
              << " threads: " << fixed(total * rounds / std::chrono::duration<double>(took).count(), 0)
              << " queries/s\n"
              << "  CPU us/wake-ups per query by thread:" << perQuery(usage, total * rounds) << "\n";
    return 0;
}

// Runs this program as an in-flight memory child; its rise in kB.
long inFlightPeakOf(const std::string& variant, int inFlight) {
    return std::stol(childOutput({"--in-flight-child", variant, "--in-flight", std::to_string(inFlight)},
                                 "the " + variant + " in-flight memory child failed"));
}

void asyncExchanges(int rounds) {
    const QuerySandbox sandbox(64);  // a server thread for every blocking client
    sandbox.useConfiguration();
    headless::install();
    MainThread main;
    std::vector<std::unique_ptr<BareClient>> clients;
    for (int t = 0; t < 64; ++t) clients.push_back(std::make_unique<BareClient>());
    const int ioThreads = internal::engineIoThreads();
    std::cout << "# the exchange engine's I/O threads: " << ioThreads << "\n";

    for (const int inFlight : {16, 64, 1000}) {
        const int total = inFlight == 1000 ? 4000 : inFlight * 20;
        const bool blockingToo = inFlight <= 64;  // a thousand blocking threads is no app's design
        const std::string url = sandbox.otherReqURL();
        const std::string message = sandbox.queryMessage();
        asyncQueries(sandbox, inFlight, total, main);  // warm-up: the handles, the pool's threads
        bareLoop(ioThreads, inFlight, total, url, message);
        bareLoopWithQueryWork(ioThreads, inFlight, total, url, sandbox);
        if (blockingToo) blockingQueries(clients, inFlight, total, url, message);
        std::vector<double> loopRatios, oneLoopRatios, blockingRatios, sdkRates, loopRates, oneLoopRates,
            blockingRates, sdkCpu, loopCpu, workLoopRatios, workLoopRates, workLoopCpu;
        std::map<std::string, ThreadUsage> sdkThreadUsage, loopThreadUsage, workLoopThreadUsage;
        const auto rate = [total](Clock::duration took) {
            return total / std::chrono::duration<double>(took).count();
        };
        for (int round = 0; round < rounds; ++round) {
            const auto runSdk = [&] {
                return addThreadUsage(sdkThreadUsage, [&] {
                    return withCpu(total, [&] { return asyncQueries(sandbox, inFlight, total, main); });
                });
            };
            const auto runLoop = [&] {
                return addThreadUsage(loopThreadUsage, [&] {
                    return withCpu(total, [&] { return bareLoop(ioThreads, inFlight, total, url, message); });
                });
            };
            const auto runWorkLoop = [&] {
                return addThreadUsage(workLoopThreadUsage, [&] {
                    return withCpu(total, [&] {
                        return bareLoopWithQueryWork(ioThreads, inFlight, total, url, sandbox);
                    });
                });
            };
            const auto runOneLoop = [&] { return bareLoop(1, inFlight, total, url, message); };
            const auto runBlocking = [&] {
                return blockingToo ? blockingQueries(clients, inFlight, total, url, message)
                                   : Clock::duration{};
            };
            CpuRun sdk, loop, workLoop;
            Clock::duration oneLoop{}, blocking{};
            if (round % 2 == 0) {
                sdk = runSdk();
                loop = runLoop();
                workLoop = runWorkLoop();
                oneLoop = runOneLoop();
                blocking = runBlocking();
            } else {
                blocking = runBlocking();
                oneLoop = runOneLoop();
                workLoop = runWorkLoop();
                loop = runLoop();
                sdk = runSdk();
            }
            sdkRates.push_back(rate(sdk.took));
            loopRates.push_back(rate(loop.took));
            oneLoopRates.push_back(rate(oneLoop));
            sdkCpu.push_back(sdk.cpuMicrosEach);
            loopCpu.push_back(loop.cpuMicrosEach);
            loopRatios.push_back(sdkRates.back() / loopRates.back());
            workLoopRates.push_back(rate(workLoop.took));
            workLoopCpu.push_back(workLoop.cpuMicrosEach);
            workLoopRatios.push_back(sdkRates.back() / workLoopRates.back());
            oneLoopRatios.push_back(sdkRates.back() / oneLoopRates.back());
            if (blockingToo) {
                blockingRates.push_back(rate(blocking));
                blockingRatios.push_back(sdkRates.back() / blockingRates.back());
            }
        }
        std::vector<double> cpuRatios, workCpuRatios;
        for (std::size_t r = 0; r < sdkCpu.size(); ++r) {
            cpuRatios.push_back(sdkCpu[r] / loopCpu[r]);
            workCpuRatios.push_back(sdkCpu[r] / workLoopCpu[r]);
        }
        const std::string n = std::to_string(inFlight);
        const std::string threads = std::to_string(ioThreads);
        const Summary ratio = summarize(loopRatios);
        std::cout << "queryAsync throughput, " << n << " in flight / bare curl_multi loop on " << threads
                  << " threads  " << spread(ratio) << "\n"
                  << "  SDK  queries/s " << spread(summarize(sdkRates), 0) << "\n"
                  << "  loop queries/s " << spread(summarize(loopRates), 0) << "\n"
                  << "  one-thread loop queries/s (context) " << spread(summarize(oneLoopRates), 0)
                  << ", SDK / it " << spread(summarize(oneLoopRatios)) << "\n"
                  << "  process CPU per query, us (the sandbox's share in both): SDK "
                  << spread(summarize(sdkCpu), 0) << ", loop " << spread(summarize(loopCpu), 0) << "\n"
                  << "  CPU us/wake-ups per query by thread: SDK" << perQuery(sdkThreadUsage, total * rounds)
                  << "\n"
                  << "                                       loop"
                  << perQuery(loopThreadUsage, total * rounds) << "\n"
                  << "  the loop doing the query's work too, message made and reply read (context): "
                  << "queries/s " << spread(summarize(workLoopRates), 0) << ", SDK / it "
                  << spread(summarize(workLoopRatios)) << "\n"
                  << "    process CPU per query, us " << spread(summarize(workLoopCpu), 0) << ", SDK / it "
                  << spread(summarize(workCpuRatios)) << "\n"
                  << "    CPU us/wake-ups per query by thread:"
                  << perQuery(workLoopThreadUsage, total * rounds) << "\n";
        atLeast(
            "queryAsync throughput, " + n + " in flight / bare curl_multi loop on " + threads + " threads",
            ratio, 0.95);
        atMost("process CPU per query, " + n + " in flight: queryAsync / bare loop", summarize(cpuRatios),
               1.10);
        if (blockingToo) {
            std::cout << "  " << n << " best bare blocking threads queries/s "
                      << spread(summarize(blockingRates), 0) << ", SDK / them "
                      << spread(summarize(blockingRatios)) << "\n";
            atLeast("queryAsync throughput, " + n + " in flight / " + n + " best bare blocking threads",
                    summarize(blockingRatios), 1.0);
        }
    }

    // Memory per exchange in flight: a thousand at once in a child process each, the two sides
    // alternating.
    {
        std::vector<double> sdkKb, loopKb, ratios;
        for (int round = 0; round < std::max(3, rounds / 3); ++round) {
            const bool sdkFirst = round % 2 == 0;
            const long first = inFlightPeakOf(sdkFirst ? "sdk" : "loop", 1000);
            const long second = inFlightPeakOf(sdkFirst ? "loop" : "sdk", 1000);
            const long sdk = sdkFirst ? first : second;
            const long bare = sdkFirst ? second : first;
            sdkKb.push_back(static_cast<double>(sdk) / 1000);
            loopKb.push_back(static_cast<double>(bare) / 1000);
            ratios.push_back(static_cast<double>(sdk) / static_cast<double>(std::max(1L, bare)));
        }
        std::cout
            << "peak resident memory per exchange, 1,000 in flight (the sandbox's share in both), kB: SDK "
            << spread(summarize(sdkKb), 1) << ", bare loop " << spread(summarize(loopKb), 1) << "\n";
        atMost("peak resident memory per exchange in flight, 1,000: queryAsync / bare loop",
               summarize(ratios), 1.2);
    }

    // A thousand at once: every one delivered, on a few threads, and what each costs in memory. The
    // first run makes the handles and buffers that later runs find again in the allocator.
    constexpr int kThousand = 1000;
    MainThread thousandMain;
    int mostThreads = 0;
    std::vector<double> kilobytes, seconds;
    for (int round = 0; round < std::max(3, rounds / 3); ++round) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size from here
        const long before = statusKilobytes("VmRSS");
        int turns = 0;
        const auto took = asyncQueries(sandbox, kThousand, kThousand, thousandMain, [&] {
            if (++turns % 64 == 0) mostThreads = std::max(mostThreads, sdkThreads());
        });
        mostThreads = std::max(mostThreads, sdkThreads());
        kilobytes.push_back(static_cast<double>(statusKilobytes("VmHWM") - before) / kThousand);
        seconds.push_back(std::chrono::duration<double>(took).count());
    }
    const std::vector<double> warmKilobytes(kilobytes.begin() + 1, kilobytes.end());
    std::cout << "queryAsync, 1,000 in flight at once: all delivered\n"
              << "  seconds " << spread(summarize(seconds), 3) << "\n"
              << "  peak resident memory per exchange, kB: first run " << fixed(kilobytes.front(), 1)
              << ", later runs " << spread(summarize(warmKilobytes), 1) << "\n"
              << "  most SDK threads during the runs " << mostThreads << "\n"
              << "  main thread's longest stall, ms " << fixed(millis(thousandMain.longest()), 2)
              << " (the most CPU one took: " << fixed(millis(thousandMain.longestCpu()), 2) << ")\n";
    // The I/O threads, the steps thread and the console's.
    atMost("SDK threads, 1,000 non-blocking queries in flight", single(mostThreads), ioThreads + 2);

    // From cancel() to the completion, for queries that the sandbox holds for 400 ms.
    VeltraneParams held = sandbox.queryRequest();
    held.e60 = "querydelay:400";
    std::vector<double> cancels;
    for (int sample = 0; sample < 20; ++sample) {
        const auto queriesBefore = sandbox.gateway().requestCount(sandbox::RequestKind::Query);
        bool delivered = false;
        const AsyncOperation operation =
            queryAsync(held, [&](const std::shared_ptr<VeltraneReturnArgs>&) { delivered = true; });
        while (sandbox.gateway().requestCount(sandbox::RequestKind::Query) == queriesBefore)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto cancelled = Clock::now();
        operation.cancel();
        while (!delivered) main.turn();
        cancels.push_back(millis(Clock::now() - cancelled));
    }
    const Summary cancel = summarize(cancels);
    const double longestStall = millis(std::max(main.longest(), thousandMain.longest()));
    std::cout << "cancel() to the completion, ms  " << spread(cancel, 1) << "\n"
              << "main thread's longest stall at 16 and 64 in flight and cancelling, ms "
              << fixed(millis(main.longest()), 2)
              << " (the most CPU one took: " << fixed(millis(main.longestCpu()), 2) << ")\n";
    atMost("longest cancel() to the completion, ms", single(cancel.max), 50);
    atMost("main thread's longest stall with non-blocking queries, ms", single(longestStall), 16);

    asyncPaymentsInFlight(rounds);
}

void printGoals() {
    std::cout << "\n| figure | median | IQR | range | goal | met |\n|---|---|---|---|---|---|\n";
    for (const Goal& g : goals) {
        const int decimals = g.ratio.median > 100 ? 0 : 3;
        std::cout << "| " << g.figure << " | " << fixed(g.ratio.median, decimals) << " | "
                  << fixed(g.ratio.q1, decimals) << "-" << fixed(g.ratio.q3, decimals) << " | "
                  << fixed(g.ratio.min, decimals) << "-" << fixed(g.ratio.max, decimals) << " | " << g.target
                  << " | " << (g.met ? "yes" : "no") << " |\n";
    }
}

}  // namespace
}  // namespace veltrane::bench

int main(int argc, char** argv) {
    using namespace veltrane::bench;
    CLI::App app{"Measures the SDK's speed goals as ratios to bare baselines, side by side."};
    int rounds = 15;
    std::vector<std::string> only;
    std::string peakVariant, warm, file;
    app.add_option("--rounds", rounds, "Rounds of each pair; the median and spread are over rounds")
        ->check(CLI::Range(3, 1000));
    app.add_option("--only", only, "Run only these groups: query, journal, load, memory, threads, async")
        ->check(CLI::IsMember({"query", "journal", "load", "memory", "threads", "async"}));
    auto* child = app.add_option("--peak-child", peakVariant, "(internal) one peak-memory load: sdk or bare")
                      ->check(CLI::IsMember({"sdk", "bare", "simdjson", "sax"}));
    app.add_option("--warm", warm)->needs(child);
    app.add_option("--file", file)->needs(child);
    child->group("");
    std::string inFlightVariant;
    int inFlightCount = 1000;
    auto* inFlightChildOption = app.add_option("--in-flight-child", inFlightVariant,
                                               "(internal) one in-flight memory run: sdk or loop")
                                    ->check(CLI::IsMember({"sdk", "loop"}));
    app.add_option("--in-flight", inFlightCount, "Exchanges in flight at once");
    inFlightChildOption->group("");
    std::string profileVariant;
    app.add_option("--profile-async", profileVariant,
                   "Run one side of the async group alone (with --in-flight and --rounds), for a profiler")
        ->check(CLI::IsMember({"sdk", "loop", "work"}));
    CLI11_PARSE(app, argc, argv);

    try {
        if (!peakVariant.empty()) return peakChild(peakVariant, warm, file);
        if (!inFlightVariant.empty()) return inFlightChild(inFlightVariant, inFlightCount);
        if (!profileVariant.empty()) return profileAsync(profileVariant, inFlightCount, rounds);
        const auto wanted = [&](const std::string& group) {
            return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
        };
        // Discarded, as an app that shows no console would; the bare baselines print nothing.
        veltrane::console::setSink([](std::string_view) {});
        printMachine();
        if (wanted("query") || wanted("journal") || wanted("threads")) {
            const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
            const QuerySandbox sandbox(cores);
            if (wanted("query")) queryTime(sandbox, rounds);
            if (wanted("journal")) {
                journalCost(sandbox, rounds, false);
                journalCost(sandbox, rounds, true);
            }
            if (wanted("threads")) threadScaling(sandbox, rounds);
        }
        if (wanted("async")) asyncExchanges(rounds);
        if (wanted("load")) loadTime(rounds);
        if (wanted("memory")) peakMemory(std::max(3, rounds / 2));
        printGoals();
        std::cout << "# load average at the end: " << loadAverage() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "veltrane-pairs: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
