// What the recovery journal adds to a payment: one entry made durable and settled, beside journals
// that already hold 10, 10,000 and 100,000 settled payments (approvals kept), and a whole token
// payment through the coordinator against the loopback sandbox with the journal on and off.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "journal/AttemptHold.h"
#include "journal/JournalDatabase.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Bundle.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// The journal's directory on the same disk as the temporary directory, removed at exit.
struct JournalDirectory {
    JournalDirectory()
        : path(fs::temp_directory_path() / ("veltrane-journal-bench-" + std::to_string(::getpid()))) {}
    ~JournalDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

JournalDirectory& journalDirectory() {
    static JournalDirectory instance;
    return instance;
}

const veltrane::JournalEntry kEntry{
    "SANDBOX-TWD", "BENCH-1", "1500", "TWD", "1", {}, veltrane::JournalState::sent, "", false};

// A journal directory of its own for `settled` approvals already kept, made once per size.
std::shared_ptr<veltrane::internal::JournalDatabase> journalOf(std::int64_t settled) {
    const fs::path directory = journalDirectory().path / std::to_string(settled);
    const bool made = fs::exists(directory);
    auto database = veltrane::internal::JournalDatabase::open(directory, nullptr);
    if (!database || made) return database;
    // What `settled` approved payments leave, in one statement.
    sqlite3* db = nullptr;
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(settled) +
        ") INSERT INTO approvals SELECT 'SANDBOX-TWD', 'SETTLED-' || i, unixepoch() FROM n";
    const bool filled = sqlite3_open(database->file().c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return filled ? database : nullptr;
}

// What the journal does for an approved payment: the entry made durable, answered durably, then
// turned into the order's approval. state.range(0): the payments the journal settled before.
void BM_JournalApprovedAttempt(benchmark::State& state) {
    const auto journal = journalOf(state.range(0));
    if (!journal) return state.SkipWithError("the journal could not be made");
    auto entry = kEntry;
    auto answered = kEntry;
    answered.state = veltrane::JournalState::answered;
    answered.retcode = "00";
    std::int64_t orders = 0;
    for (auto _ : state) {
        entry.orderNo = answered.orderNo = "BENCH-" + std::to_string(++orders);
        auto hold = journal->write(entry, nullptr);
        if (!hold || !hold->update(answered) || !hold->becomeApproval(answered))
            state.SkipWithError("the journal failed");
    }
}
BENCHMARK(BM_JournalApprovedAttempt)->ArgName("settled")->Arg(10)->Arg(10'000)->Arg(100'000)->UseRealTime();

// And for any other known outcome: the entry made durable, then removed without a flush.
void BM_JournalDeclinedAttempt(benchmark::State& state) {
    const auto journal = journalOf(state.range(0));
    if (!journal) return state.SkipWithError("the journal could not be made");
    for (auto _ : state) {
        auto hold = journal->write(kEntry, nullptr);
        if (!hold || !hold->remove(false)) state.SkipWithError("the journal failed");
    }
}
BENCHMARK(BM_JournalDeclinedAttempt)->ArgName("settled")->Arg(10)->Arg(10'000)->Arg(100'000)->UseRealTime();

// The best bare SQLite client doing a declined attempt's work on one connection: the same table
// and index, every statement prepared once, the row inserted and committed with a flush of the log,
// then deleted and committed without one.
class BareAttempts {
public:
    explicit BareAttempts(const fs::path& directory) {
        fs::create_directories(directory);
        ok_ = sqlite3_open((directory / "bare.sqlite3").c_str(), &db_) == SQLITE_OK &&
              exec(
                  "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                  "CREATE TABLE IF NOT EXISTS attempts (id INTEGER PRIMARY KEY, store_id TEXT NOT NULL, "
                  "order_no TEXT NOT NULL, amount TEXT NOT NULL, currency TEXT NOT NULL, trans_type TEXT "
                  "NOT NULL, made_at INTEGER NOT NULL, state TEXT NOT NULL, retcode TEXT NOT NULL, "
                  "redirected INTEGER NOT NULL, owner TEXT); "
                  "CREATE INDEX IF NOT EXISTS attempts_by_order ON attempts (store_id, order_no)") &&
              prepare("BEGIN IMMEDIATE", &begin_) && prepare("COMMIT", &commit_) &&
              prepare(
                  "INSERT INTO attempts (store_id, order_no, amount, currency, trans_type, made_at, "
                  "state, retcode, redirected, owner) VALUES ('SANDBOX-TWD', 'BENCH-1', '1500', 'TWD', "
                  "'1', 0, 'sent', '', 0, 'bench')",
                  &insert_) &&
              prepare("DELETE FROM attempts WHERE id = ?", &remove_);
    }
    BareAttempts(const BareAttempts&) = delete;
    BareAttempts& operator=(const BareAttempts&) = delete;
    ~BareAttempts() {
        for (sqlite3_stmt* statement : {begin_, commit_, insert_, remove_}) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    bool declined() {
        if (!ok_ || !exec("PRAGMA synchronous = FULL") || !run(begin_) || !run(insert_) || !run(commit_))
            return false;
        sqlite3_bind_int64(remove_, 1, sqlite3_last_insert_rowid(db_));
        return exec("PRAGMA synchronous = NORMAL") && run(begin_) && run(remove_) && run(commit_);
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool prepare(const char* sql, sqlite3_stmt** statement) {
        return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK;
    }
    static bool run(sqlite3_stmt* statement) {
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        return sqlite3_reset(statement) == SQLITE_OK && done;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    bool ok_ = false;
};

// Its log taken through a whole cycle first, so that its commits land inside the file as the
// journal's do.
void BM_BareSqliteDeclinedAttempt(benchmark::State& state) {
    BareAttempts bare(journalDirectory().path / "bare");
    for (int i = 0; i < 300; ++i) {
        if (!bare.declined()) return state.SkipWithError("the bare client failed");
    }
    for (auto _ : state) {
        if (!bare.declined()) state.SkipWithError("the bare client failed");
    }
}
BENCHMARK(BM_BareSqliteDeclinedAttempt)->UseRealTime();

class Discard : public veltrane::ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> result) override {
        last = std::move(result);
    }
    std::shared_ptr<veltrane::VeltraneReturnArgs> last;
};

struct Shop {
    Shop() {
        veltrane::console::setSink([](std::string_view) {});
        bundle = fs::temp_directory_path() / ("veltrane-journal-bench-app-" + std::to_string(::getpid()));
        sandbox.writeConfiguration(bundle);
        veltrane::Bundle::setMain(bundle);
        coordinator.delegate = receiver;
    }
    ~Shop() {
        std::error_code ignored;
        fs::remove_all(bundle, ignored);
    }
    veltrane::sandbox::Sandbox sandbox;
    fs::path bundle;
    std::shared_ptr<Discard> receiver = std::make_shared<Discard>();
    veltrane::AppCoordinator coordinator;
    int orders = 0;
};

Shop& shop() {
    static Shop instance;
    return instance;
}

// state.range(0): 1 with the journal, 0 without.
void BM_TokenPayment(benchmark::State& state) {
    Shop& s = shop();
    const auto previous = veltrane::AppCoordinator::setJournalDirectory(
        state.range(0) == 1 ? journalDirectory().path : fs::path());
    veltrane::VeltraneParams request;
    request.storeID = "SANDBOX-USD";
    request.amount = "1500";
    request.currency = "USD";
    request.depositFlag = "0";
    request.creditCard = std::string(veltrane::sandbox::card::kApprove);
    request.expiration = "2912";
    for (auto _ : state) {
        request.orderNo = "BENCH-" + std::to_string(++s.orders);  // the sandbox refuses a number twice
        request.transType = "1";
        s.coordinator.payWithTrxToken(request);
        if (!s.receiver->last || s.receiver->last->retcode != veltrane::codes::kSuccess) {
            state.SkipWithError("the payment was not approved");
        }
    }
    veltrane::AppCoordinator::setJournalDirectory(previous);
}
BENCHMARK(BM_TokenPayment)->ArgName("journal")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
