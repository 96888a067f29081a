// A soak of the recovery journal: token payments from several threads against the loopback sandbox
// for some minutes, a fifth of them losing their reply (an unknown outcome that keeps its entry),
// and a recovery every minute. Each minute prints the payments made, their median and 99th
// percentile, the journal's size, what it keeps and the process's memory; at the end a last
// recovery must leave no entry. Not a test: run it by hand (scripts/bench.sh does not).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/JournalDatabase.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Bundle.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Discard : public veltrane::ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> /*result*/) override {}
};

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code ignored;
    const auto size = fs::file_size(path, ignored);
    return ignored ? 0 : size;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"recovery journal soak"};
    int minutes = 3;
    int threads = 8;
    app.add_option("--minutes", minutes, "how long");
    app.add_option("--threads", threads, "paying threads");
    CLI11_PARSE(app, argc, argv);

    veltrane::console::setSink([](std::string_view) {});
    const fs::path root = fs::temp_directory_path() / ("veltrane-journal-soak-" + std::to_string(::getpid()));
    veltrane::sandbox::Sandbox sandbox;
    sandbox.writeConfiguration(root / "app");
    veltrane::Bundle::setMain(root / "app");
    const fs::path journal = root / "journal";
    veltrane::AppCoordinator::setJournalDirectory(journal);

    std::mutex mutex;
    std::vector<double> latencies;  // of the current minute, ms
    std::atomic<bool> stop = false;
    std::atomic<long> orders = 0;
    std::vector<std::thread> payers;
    for (int t = 0; t < threads; ++t) {
        payers.emplace_back([&] {
            veltrane::AppCoordinator coordinator;
            coordinator.delegate = std::make_shared<Discard>();
            while (!stop) {
                const long n = ++orders;
                veltrane::VeltraneParams request;
                request.storeID = "SANDBOX-USD";
                request.orderNo = "SOAK-" + std::to_string(n);
                request.amount = "1500";
                request.currency = "USD";
                request.transType = "1";
                request.depositFlag = "0";
                request.creditCard = std::string(n % 3 == 0 ? veltrane::sandbox::card::kDecline
                                                            : veltrane::sandbox::card::kApprove);
                request.expiration = "2912";
                if (n % 5 == 0) request.e60 = n % 10 == 0 ? "lostreset" : "losttruncated";
                const auto start = Clock::now();
                coordinator.payWithTrxToken(request);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                const std::lock_guard lock(mutex);
                latencies.push_back(ms);
            }
        });
    }

    veltrane::AppCoordinator recoverer;
    recoverer.delegate = std::make_shared<Discard>();
    std::printf("minute payments median_ms p99_ms recovery_s db_kib wal_kib attempts approvals rss_kib\n");
    for (int minute = 1; minute <= minutes; ++minute) {
        std::this_thread::sleep_until(Clock::now() + std::chrono::minutes(1));
        std::vector<double> taken;
        {
            const std::lock_guard lock(mutex);
            taken.swap(latencies);
        }
        const auto started = Clock::now();
        recoverer.recoverPayments();
        const double recovery = std::chrono::duration<double>(Clock::now() - started).count();
        const auto database = veltrane::internal::JournalDatabase::open(journal, nullptr);
        std::printf(
            "%d %zu %.2f %.2f %.2f %ju %ju %zu %zu %ld\n", minute, taken.size(), percentile(taken, 0.5),
            percentile(taken, 0.99), recovery, sizeOf(journal / "journal.sqlite3") / 1024,
            sizeOf(journal / "journal.sqlite3-wal") / 1024, database ? database->attempts().size() : 0,
            database ? database->approvals().size() : 0, residentKiB());
        std::fflush(stdout);
    }
    stop = true;
    for (auto& payer : payers) payer.join();
    recoverer.recoverPayments();
    const auto database = veltrane::internal::JournalDatabase::open(journal, nullptr);
    const std::size_t left = database ? database->attempts().size() : 1;
    std::printf("after the last recovery: %zu entries left\n", left);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return left == 0 ? 0 : 1;
}
