// A soak of the recovery journal: token payments from several threads against the loopback sandbox
// for some minutes, a fifth of them losing their reply (an unknown outcome that keeps its entry),
// and a recovery every minute. Each minute prints the payments made, their median and 99th
// percentile, the journal's size, what it keeps and the paying process's memory; at the end a last
// recovery must leave no entry. The sandbox runs in a child process, so that its ledger, which keeps
// every order, is not counted as the client's memory. Not a test: scripts/bench.sh --soak runs it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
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

// Rows of `table`, counted by the database itself: the soak holds no copy of them.
long long rowsOf(const fs::path& database, const char* table) {
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// The sandbox in a child process, serving until it is killed; returns once its configuration is
// written into `appDirectory`.
pid_t startSandbox(const fs::path& appDirectory) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        veltrane::console::setSink([](std::string_view) {});
        veltrane::sandbox::Sandbox sandbox;
        sandbox.writeConfiguration(appDirectory);
        const char done = 1;
        if (::write(ready[1], &done, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    const bool started = child > 0 && ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    return started ? child : -1;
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

    const fs::path root = fs::temp_directory_path() / ("veltrane-journal-soak-" + std::to_string(::getpid()));
    // Before any thread of this process starts: the child forks a process of one thread.
    const pid_t sandbox = startSandbox(root / "app");
    if (sandbox < 0) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 2;
    }
    veltrane::console::setSink([](std::string_view) {});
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
        const fs::path database = journal / "journal.sqlite3";
        std::printf("%d %zu %.2f %.2f %.2f %ju %ju %lld %lld %ld\n", minute, taken.size(),
                    percentile(taken, 0.5), percentile(taken, 0.99), recovery, sizeOf(database) / 1024,
                    sizeOf(journal / "journal.sqlite3-wal") / 1024, rowsOf(database, "attempts"),
                    rowsOf(database, "approvals"), residentKiB());
        std::fflush(stdout);
    }
    stop = true;
    for (auto& payer : payers) payer.join();
    recoverer.recoverPayments();
    const long long left = rowsOf(journal / "journal.sqlite3", "attempts");
    std::printf("after the last recovery: %lld entries left\n", left);
    ::kill(sandbox, SIGKILL);
    ::waitpid(sandbox, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return left == 0 ? 0 : 1;
}
