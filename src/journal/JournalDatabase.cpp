#include "journal/JournalDatabase.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/Descriptor.h"
#include "base/Hex.h"
#include "journal/AttemptHold.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr int kSchemaVersion = 1;
// How long a write waits for another process's: far above any one transaction of the journal.
constexpr int kBusyMilliseconds = 10'000;
// The write-ahead log's size after SQLite starts it again, and the room made in it once: more than
// the 1000 pages after which SQLite checkpoints it.
constexpr sqlite3_int64 kLogRoom = sqlite3_int64{4} * 1024 * 1024;
// Connections kept open for the next payments of the process; more are opened and closed as needed.
constexpr std::size_t kIdleConnections = 4;
// Journal directories whose database stays open in the process.
constexpr std::size_t kDatabasesKept = 4;
constexpr std::string_view kOwnerPrefix = "owner-";
constexpr std::string_view kOwnerSuffix = ".lock";
constexpr std::string_view kOwnerMakingSuffix = ".making";
constexpr std::string_view kStateSent = "sent";
constexpr std::string_view kStateAnswered = "answered";
constexpr std::string_view kDigits = "0123456789abcdef";

// `auto_vacuum` first: it holds only when set before the first table.
constexpr const char* kSchema = R"sql(
CREATE TABLE attempts (
    id INTEGER PRIMARY KEY,
    store_id TEXT NOT NULL,
    order_no TEXT NOT NULL,
    amount TEXT NOT NULL,
    currency TEXT NOT NULL,
    trans_type TEXT NOT NULL,
    made_at INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sent', 'answered')),
    retcode TEXT NOT NULL,
    redirected INTEGER NOT NULL CHECK (redirected IN (0, 1)),
    owner TEXT
);
CREATE INDEX attempts_by_order ON attempts (store_id, order_no);
CREATE TABLE approvals (
    store_id TEXT NOT NULL,
    order_no TEXT NOT NULL,
    approved_at INTEGER NOT NULL,
    PRIMARY KEY (store_id, order_no)
) WITHOUT ROWID;
CREATE INDEX approvals_by_age ON approvals (approved_at);
CREATE TABLE moved_files (name TEXT PRIMARY KEY) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kInsertAttempt =
    "INSERT INTO attempts (store_id, order_no, amount, currency, trans_type, made_at, state, retcode, "
    "redirected, owner) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kAnswerAttempt =
    "UPDATE attempts SET state = ?, retcode = ?, redirected = ? WHERE id = ?";
constexpr const char* kDeleteAttempt = "DELETE FROM attempts WHERE id = ?";
constexpr const char* kReleaseAttempt = "UPDATE attempts SET owner = NULL WHERE id = ? AND owner = ?";
constexpr const char* kClaimAttempt = "UPDATE attempts SET owner = ? WHERE id = ? AND owner IS ?";
constexpr const char* kSelectAttempts =
    "SELECT id, store_id, order_no, amount, currency, trans_type, made_at, state, retcode, redirected, "
    "owner FROM attempts ORDER BY id";
constexpr const char* kKeepApproval =
    "INSERT INTO approvals (store_id, order_no, approved_at) VALUES (?, ?, ?) "
    "ON CONFLICT (store_id, order_no) DO UPDATE SET approved_at = max(approved_at, excluded.approved_at)";
constexpr const char* kPruneApprovals =
    "DELETE FROM approvals WHERE approved_at < ? AND NOT EXISTS (SELECT 1 FROM attempts "
    "WHERE attempts.store_id = approvals.store_id AND attempts.order_no = approvals.order_no)";
constexpr const char* kApproved =
    "SELECT EXISTS (SELECT 1 FROM approvals WHERE store_id = ?1 AND order_no = ?2) OR EXISTS (SELECT 1 "
    "FROM attempts WHERE store_id = ?1 AND order_no = ?2 AND state = 'answered' AND retcode = '00')";
constexpr const char* kSelectApprovals =
    "SELECT store_id, order_no, approved_at FROM approvals ORDER BY store_id, order_no";
constexpr const char* kMoveFile = "INSERT OR IGNORE INTO moved_files (name) VALUES (?)";

JournalFailure systemFailure(std::string_view what, const fs::path& path, int error) {
    JournalFailure failure;
    failure.kind = error == EMFILE || error == ENFILE ? JournalFailure::Kind::descriptors
                                                      : JournalFailure::Kind::unavailable;
    failure.reason = std::string(what) + " " + path.string() + ": " + std::generic_category().message(error);
    return failure;
}

void fail(JournalFailure* failure, JournalFailure what) {
    if (failure != nullptr) *failure = std::move(what);
}

// What SQLite said of `code` on `db`, as a failure: damage for a file that is no database or does
// not read back whole; the system's error where it had one.
JournalFailure sqliteFailure(sqlite3* db, int code, const fs::path& file) {
    JournalFailure failure;
    const int primary = code & 0xff;
    const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
    const bool systemCall = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        failure.kind = JournalFailure::Kind::damaged;
    } else if (systemCall && (system == EMFILE || system == ENFILE)) {
        failure.kind = JournalFailure::Kind::descriptors;
    }
    failure.reason = "journal database " + file.string() + ": " +
                     (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    if (systemCall && system != 0) failure.reason += " (" + std::generic_category().message(system) + ")";
    return failure;
}

std::optional<std::string> randomId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return hexString(bytes);
}

bool isOwnerName(std::string_view name, std::string_view suffix) {
    if (!name.starts_with(kOwnerPrefix) || !name.ends_with(suffix)) return false;
    const std::string_view id =
        name.substr(kOwnerPrefix.size(), name.size() - kOwnerPrefix.size() - suffix.size());
    return id.size() == 32 &&
           std::ranges::all_of(id, [](char c) { return kDigits.find(c) != std::string_view::npos; });
}

fs::path ownerFile(const fs::path& directory, std::string_view id) {
    return directory / (std::string(kOwnerPrefix) + std::string(id) + std::string(kOwnerSuffix));
}

// Whether `fd` is still the file linked at `path`.
bool isLinked(int fd, const fs::path& path) {
    struct stat opened {};
    struct stat linked {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &linked) == 0 &&
           opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

bool syncDirectory(const fs::path& directory) {
    const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

// Every missing component made with mode 700, as the XDG base directories ask, and flushed into
// its parent; then the directory opened without waiting on it, to be sure it is one.
bool makeDirectory(const fs::path& directory, JournalFailure* failure) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        fs::path prefix;
        for (const auto& component : directory) {
            prefix /= component;
            if (::mkdir(prefix.c_str(), kDirectoryMode) == 0) {
                syncDirectory(prefix.has_parent_path() ? prefix.parent_path() : fs::path("."));
            } else if (errno != EEXIST) {
                fail(failure, systemFailure("cannot make the journal directory", prefix, errno));
                return false;
            }
        }
    }
    const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOTDIR) {
            fail(failure, {JournalFailure::Kind::unavailable,
                           "the journal directory " + directory.string() + " is not a directory"});
        } else {
            fail(failure, systemFailure("cannot open the journal directory", directory, error));
        }
        return false;
    }
    return true;
}

// Refuses at once a database (or its write-ahead log or shared memory) that is no regular file: a
// FIFO or a device would make SQLite wait or write where it must not. Looked at, not opened: closing
// a descriptor of a database file would drop the locks SQLite holds on it in this process. The
// database is made here, mode 600, when missing.
bool checkFiles(const fs::path& file, JournalFailure* failure) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const fs::path path = file.string() + std::string(suffix);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                fail(failure, systemFailure("cannot open the journal database", path, errno));
                return false;
            }
            if (!suffix.empty()) continue;
            // New, so no connection of this process has it open.
            const Descriptor made(::open(
                path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, kFileMode));
            if (!made.valid() && errno != EEXIST) {
                fail(failure, systemFailure("cannot make the journal database", path, errno));
                return false;
            }
            if (::lstat(path.c_str(), &status) != 0) {
                fail(failure, systemFailure("cannot open the journal database", path, errno));
                return false;
            }
        }
        if (!S_ISREG(status.st_mode)) {
            fail(failure, {JournalFailure::Kind::unavailable,
                           "the journal database " + path.string() + " is not a regular file"});
            return false;
        }
    }
    return true;
}

std::optional<std::pair<dev_t, ino_t>> identityOf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}

std::int64_t secondsOf(std::chrono::sys_seconds time) {
    return time.time_since_epoch().count();
}

std::chrono::sys_seconds now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

Refusal refusalOf(const JournalFailure& failure) {
    return Refusal{ResultCode::failed, failure.reason};
}

}  // namespace

// One SQLite connection, used by one thread at a time, with its statements prepared once.
class JournalDatabase::Connection {
public:
    Connection(sqlite3* db, JournalDatabase& database) : db_(db), database_(database) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // A child of fork() leaves its parent's connection alone: SQLite forbids using one across a
        // fork, and closing it could checkpoint or remove the log under the parent's feet.
        if (!database_.openedHere()) return;
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        // The log kept with its room when this is the last connection: the next process's commits
        // then land inside the file.
        exec("PRAGMA journal_size_limit = -1");
        sqlite3_close_v2(db_);
    }

    [[nodiscard]] sqlite3* db() const { return db_; }

    // The statement of `sql`, prepared on first use; null when it cannot be (see failure()).
    sqlite3_stmt* statement(const char* sql) {
        for (auto& [text, statement] : statements_) {
            if (text == sql) return statement;
        }
        sqlite3_stmt* statement = nullptr;
        lastCode_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (lastCode_ != SQLITE_OK) return nullptr;
        statements_.emplace_back(sql, statement);
        return statement;
    }

    // Runs statements with no result rows; false when one fails.
    bool exec(const char* sql) {
        lastCode_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        return lastCode_ == SQLITE_OK;
    }

    // Runs a prepared statement of no rows that is not the journal's own work (BEGIN, COMMIT,
    // ROLLBACK): parsed once, not counted.
    bool control(const char* sql) {
        sqlite3_stmt* prepared = statement(sql);
        if (prepared == nullptr) return false;
        const int code = sqlite3_step(prepared);
        sqlite3_reset(prepared);
        lastCode_ = code == SQLITE_DONE ? SQLITE_OK : code;
        return lastCode_ == SQLITE_OK;
    }

    // Commits with a flush of the write-ahead log (synchronous=FULL), or without one (NORMAL: a
    // crash may undo the commit, never tear it).
    bool flushCommits(bool flush) {
        if (flushing_ == flush) return true;
        if (!exec(flush ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL")) return false;
        flushing_ = flush;
        return true;
    }

    // Runs `body` in one write transaction, committed when it returns true: all of it or none.
    template <typename Body>
    bool transact(bool flush, Body&& body, JournalFailure* failure) {
        // One write of this process at a time, the next woken as this one ends: SQLite's own wait
        // for another connection's write polls, in sleeps of up to 100 ms.
        const std::lock_guard writing(database_.writing_);
        if (!flushCommits(flush) || !control(kBegin)) return failed(failure);
        if (!body()) {
            const JournalFailure why = this->failure();
            control(kRollback);
            fail(failure, why);
            return false;
        }
        if (!control(kCommit)) {
            const JournalFailure why = this->failure();
            control(kRollback);
            fail(failure, why);
            return false;
        }
        return true;
    }

    // Room in the write-ahead log, written once: a commit that lands inside the file flushes its
    // own pages, where one that grows the file waits for the file system's journal too (about twice
    // as long). Zeros are no frame SQLite would read. Written under the write lock, past the log's
    // end: no other process appends meanwhile. Speed only: a failure leaves the log as it was.
    void makeLogRoom() {
        std::error_code error;
        const auto size = fs::file_size(database_.file_.string() + "-wal", error);
        if (!error && size >= static_cast<std::uintmax_t>(kLogRoom)) return;
        const std::lock_guard writing(database_.writing_);
        if (!control(kBegin)) return;
        sqlite3_file* log = nullptr;
        sqlite3_int64 end = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
            log != nullptr && log->pMethods != nullptr && log->pMethods->xFileSize(log, &end) == SQLITE_OK &&
            end < kLogRoom) {
            static constexpr std::array<char, 65536> kZeros{};
            bool written = true;
            for (; written && end < kLogRoom; end += static_cast<sqlite3_int64>(kZeros.size())) {
                const auto length = static_cast<int>(std::min<sqlite3_int64>(kZeros.size(), kLogRoom - end));
                written = log->pMethods->xWrite(log, kZeros.data(), length, end) == SQLITE_OK;
            }
            if (written) log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        }
        control(kRollback);
    }

    void setCode(int code) { lastCode_ = code; }
    [[nodiscard]] JournalFailure failure() const { return sqliteFailure(db_, lastCode_, database_.file_); }
    bool failed(JournalFailure* failure) const {
        fail(failure, this->failure());
        return false;
    }
    void count(sqlite3_stmt* statement) const {
        database_.steps_ += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
        database_.fullScanSteps_ += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    }

private:
    sqlite3* db_;
    JournalDatabase& database_;
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
    int lastCode_ = SQLITE_OK;
    bool flushing_ = true;
};

namespace {

// One run of a prepared statement of `Connection`: its parameters bound in order, its rows stepped
// through; reset (and its work counted) when it goes.
template <typename Connection>
class Query {
public:
    Query(Connection& connection, const char* sql)
        : connection_(connection), statement_(connection.statement(sql)) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        if (statement_ == nullptr) return;
        connection_.count(statement_);
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    Query& bind(std::string_view text) {
        if (statement_ != nullptr && ok_)
            ok_ = sqlite3_bind_text(statement_, next_++, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Query& bind(std::int64_t number) {
        if (statement_ != nullptr && ok_) ok_ = sqlite3_bind_int64(statement_, next_++, number) == SQLITE_OK;
        return *this;
    }
    Query& bindNull() {
        if (statement_ != nullptr && ok_) ok_ = sqlite3_bind_null(statement_, next_++) == SQLITE_OK;
        return *this;
    }
    Query& bindOptional(const std::optional<std::string>& text) {
        return text ? bind(std::string_view(*text)) : bindNull();
    }

    // The next row: true while there is one; false at the end or on failure (see done()).
    bool row() {
        if (statement_ == nullptr || !ok_) return false;
        const int code = sqlite3_step(statement_);
        if (code == SQLITE_ROW) return true;
        done_ = code == SQLITE_DONE;
        if (!done_) connection_.setCode(code);
        return false;
    }
    // Runs it to its end: whether it succeeded.
    bool run() {
        while (row()) {
        }
        return done_;
    }
    [[nodiscard]] bool done() const { return done_; }
    [[nodiscard]] int changes() const { return sqlite3_changes(connection_.db()); }

    [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    [[nodiscard]] std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(bytes),
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    [[nodiscard]] bool isNull(int column) const {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }

    // The attempt of a row of kSelectAttempts.
    [[nodiscard]] StoredAttempt attempt() const {
        StoredAttempt attempt;
        attempt.id = integer(0);
        JournalEntry& entry = attempt.entry;
        entry.storeID = text(1);
        entry.orderNo = text(2);
        entry.amount = text(3);
        entry.currency = text(4);
        entry.transType = text(5);
        entry.time = std::chrono::sys_seconds(std::chrono::seconds(integer(6)));
        entry.state = text(7) == kStateAnswered ? JournalState::answered : JournalState::sent;
        entry.retcode = text(8);
        entry.redirected = integer(9) != 0;
        return attempt;
    }

    // Binds the fields of `entry`, as kInsertAttempt lists them before the owner.
    Query& bind(const JournalEntry& entry) {
        return bind(entry.storeID)
            .bind(entry.orderNo)
            .bind(entry.amount)
            .bind(entry.currency)
            .bind(entry.transType)
            .bind(secondsOf(entry.time))
            .bind(entry.state == JournalState::answered ? kStateAnswered : kStateSent)
            .bind(entry.retcode)
            .bind(std::int64_t{entry.redirected ? 1 : 0});
    }

private:
    Connection& connection_;
    sqlite3_stmt* statement_;
    int next_ = 1;
    bool ok_ = true;
    bool done_ = false;
};

// The databases open in this process, the one used last at the back.
struct Registry {
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry() {
        const std::lock_guard lock(mutex);
        leaveInherited();
    }

    // A parent's databases, in a child of fork(), moved where they stay as they are: never used,
    // and never closed, not even as the child exits.
    void leaveInherited() {
        static auto* const inherited = new std::vector<std::shared_ptr<JournalDatabase>>();
        for (auto it = open.begin(); it != open.end();) {
            if (it->first->openedHere()) {
                ++it;
                continue;
            }
            inherited->push_back(std::move(it->first));
            it = open.erase(it);
        }
    }

    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<JournalDatabase>, std::pair<dev_t, ino_t>>> open;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

// A connection of the pool, given back when the lease goes.
class JournalDatabase::Lease {
public:
    Lease(JournalDatabase& database, std::unique_ptr<Connection> connection)
        : database_(&database), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (connection_) database_->giveBack(std::move(connection_));
    }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

private:
    JournalDatabase* database_;
    std::unique_ptr<Connection> connection_;
};

// This process's owner lock: flock(2)-ed for the process's life, unlinked when it ends well.
struct JournalDatabase::Owner {
    pid_t process = 0;
    std::string id;
    fs::path path;
    int fd = -1;

    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        if (fd < 0) return;
        // A child of fork() shares its parent's lock: it neither unlocks nor removes it.
        if (process == ::getpid()) {
            ::unlink(path.c_str());
            ::flock(fd, LOCK_UN);
        }
        ::close(fd);
    }
};

JournalDatabase::JournalDatabase(fs::path directory, fs::path file)
    : directory_(std::move(directory)), file_(std::move(file)), process_(::getpid()) {}

JournalDatabase::~JournalDatabase() = default;

std::shared_ptr<JournalDatabase> JournalDatabase::open(const fs::path& directory, JournalFailure* failure) {
    auto& kept = registry();
    const std::lock_guard lock(kept.mutex);
    // A child of fork() opens its own: its parent's connections are not its to use.
    kept.leaveInherited();
    const fs::path file = directory / kFileName;
    const auto identity = identityOf(file);
    for (auto it = kept.open.begin(); it != kept.open.end(); ++it) {
        if (it->first->directory_ != directory) continue;
        auto found = std::move(*it);
        kept.open.erase(it);
        // The same file as when it was opened: one replaced or removed is opened anew.
        if (identity && *identity == found.second) {
            kept.open.push_back(found);
            return found.first;
        }
        break;
    }

    if (!makeDirectory(directory, failure) || !checkFiles(file, failure)) return nullptr;
    std::shared_ptr<JournalDatabase> database(new JournalDatabase(directory, file));
    {
        auto connection = database->lease(failure);
        if (!connection) return nullptr;
        // The schema, made by whichever process comes first.
        const auto version = [&]() -> std::optional<std::int64_t> {
            Query query(**connection, "PRAGMA user_version");
            if (!query.row()) return std::nullopt;
            return query.integer(0);
        };
        const auto before = version();
        if (!before) {
            (*connection)->failed(failure);
            return nullptr;
        }
        if (*before == 0 && !(*connection)
                                 ->transact(
                                     true,
                                     [&] {
                                         const auto now = version();
                                         if (!now) return false;
                                         return *now != 0 || (*connection)->exec(kSchema);
                                     },
                                     failure))
            return nullptr;
        const auto made = version();
        if (!made) {
            (*connection)->failed(failure);
            return nullptr;
        }
        if (*made != kSchemaVersion) {
            fail(failure, {JournalFailure::Kind::unavailable, "the journal database " + file.string() +
                                                                  " is of another version (" +
                                                                  std::to_string(*made) + ") of the SDK"});
            return nullptr;
        }
        (*connection)->makeLogRoom();
    }
    if (!database->migrate(failure)) return nullptr;
    const auto opened = identityOf(file);
    if (opened) {
        if (kept.open.size() >= kDatabasesKept) kept.open.erase(kept.open.begin());
        kept.open.emplace_back(database, *opened);
    }
    return database;
}

std::optional<JournalDatabase::Lease> JournalDatabase::lease(JournalFailure* failure) {
    if (!openedHere()) {
        fail(failure, {JournalFailure::Kind::unavailable,
                       "the journal database " + file_.string() + " was opened by the parent process"});
        return std::nullopt;
    }
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        fail(failure, sqliteFailure(db, code, file_));
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    // The log not removed when the last connection closes, nor emptied: its room stays made.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    auto connection = std::make_unique<Connection>(db, *this);
    // The write-ahead log, flushed at each commit; checkpointed by SQLite every 1000 pages and
    // cut back to kLogRoom after.
    {
        Query mode(*connection, "PRAGMA journal_mode = WAL");
        if (!mode.row()) {
            connection->failed(failure);
            return std::nullopt;
        }
        if (mode.text(0) != "wal") {
            fail(failure, {JournalFailure::Kind::unavailable,
                           "the journal database " + file_.string() + " cannot keep a write-ahead log"});
            return std::nullopt;
        }
    }
    // A small page cache: a payment touches a few pages of each index.
    static_assert(kLogRoom == 4194304);
    if (!connection->exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA synchronous = FULL; "
                          "PRAGMA journal_size_limit = 4194304; PRAGMA cache_size = -512; "
                          "PRAGMA foreign_keys = OFF")) {
        connection->failed(failure);
        return std::nullopt;
    }
    return Lease(*this, std::move(connection));
}

void JournalDatabase::giveBack(std::unique_ptr<Connection> connection) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleConnections) idle_.push_back(std::move(connection));
}

std::optional<std::string> JournalDatabase::owner(JournalFailure* failure) {
    const std::lock_guard lock(mutex_);
    if (owner_ && owner_->process == ::getpid()) return owner_->id;
    // Made under a name no one takes for a lock, locked, then put in place: nobody ever finds it
    // unlocked while this process lives.
    const auto id = randomId();
    if (!id) {
        fail(failure, {JournalFailure::Kind::unavailable, "the random generator failed"});
        return std::nullopt;
    }
    const fs::path making = directory_ / (std::string(kOwnerPrefix) + *id + std::string(kOwnerMakingSuffix));
    const fs::path path = ownerFile(directory_, *id);
    Descriptor fd(::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::rename(making.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (fd.valid()) ::unlink(making.c_str());
        fail(failure, systemFailure("cannot make the journal's owner lock", making, error));
        return std::nullopt;
    }
    if (owner_) owner_->process = 0;  // a parent's, after fork(): left to it
    auto made = std::make_unique<Owner>();
    made->process = ::getpid();
    made->id = *id;
    made->path = path;
    made->fd = fd.release();
    owner_ = std::move(made);
    return *id;
}

bool JournalDatabase::migrate(JournalFailure* failure) {
    EarlierForms forms = EarlierForms::read(directory_);
    for (const auto& [path, why] : forms.damaged)
        console::warn("journal file of the earlier form cannot be read, left in place:",
                      path.string() + " (" + why + ")");
    {
        const std::lock_guard lock(mutex_);
        unmoved_ = forms.damaged;
    }
    if (forms.empty()) return true;
    auto connection = lease(failure);
    if (!connection) return false;
    std::size_t attempts = 0;
    const bool moved =
        (*connection)
            ->transact(
                true,
                [&] {
                    for (const auto& attempt : forms.attempts) {
                        Query once(**connection, kMoveFile);
                        if (!once.bind(attempt.file).run()) return false;
                        if (once.changes() == 0) continue;  // moved before the files could be removed
                        Query insert(**connection, kInsertAttempt);
                        if (!insert.bind(attempt.entry).bindNull().run()) return false;
                        ++attempts;
                    }
                    for (const auto& approval : forms.approvals) {
                        Query insert(**connection, kKeepApproval);
                        const auto time = approval.time == std::chrono::sys_seconds{} ? now() : approval.time;
                        if (!insert.bind(approval.order.storeID)
                                 .bind(approval.order.orderNo)
                                 .bind(secondsOf(time))
                                 .run())
                            return false;
                    }
                    return true;
                },
                failure);
    if (!moved) return false;
    forms.removeMoved(directory_);
    console::print("journal of the earlier form moved into " + file_.string() + ":",
                   std::to_string(attempts) + " entries, " + std::to_string(forms.approvals.size()) +
                       " approvals, " + std::to_string(forms.spent.size()) + " files removed");
    return true;
}

std::optional<AttemptHold> JournalDatabase::write(const JournalEntry& entry, JournalFailure* failure) {
    const auto me = owner(failure);
    if (!me) return std::nullopt;
    auto connection = lease(failure);
    if (!connection) return std::nullopt;
    std::int64_t id = 0;
    const bool written = (*connection)
                             ->transact(
                                 true,
                                 [&] {
                                     Query insert(**connection, kInsertAttempt);
                                     if (!insert.bind(entry).bind(std::string_view(*me)).run()) return false;
                                     id = sqlite3_last_insert_rowid((*connection)->db());
                                     // Held before it is committed: no recovery of this process sees it free.
                                     const std::lock_guard lock(mutex_);
                                     held_.insert(id);
                                     return true;
                                 },
                                 failure);
    if (!written) {
        const std::lock_guard lock(mutex_);
        held_.erase(id);
        return std::nullopt;
    }
    return AttemptHold(shared_from_this(), id);
}

std::optional<bool> JournalDatabase::approved(const std::string& storeID, const std::string& orderNo,
                                              JournalFailure* failure) {
    auto connection = lease(failure);
    if (!connection) return std::nullopt;
    Query query(**connection, kApproved);
    if (!query.bind(storeID).bind(orderNo).row()) {
        (*connection)->failed(failure);
        return std::nullopt;
    }
    return query.integer(0) != 0;
}

Result<> JournalDatabase::answer(std::int64_t id, const JournalEntry& entry) {
    JournalFailure failure;
    auto connection = lease(&failure);
    const bool answered =
        connection &&
        (*connection)
            ->transact(
                true,
                [&] {
                    Query update(**connection, kAnswerAttempt);
                    return update.bind(entry.state == JournalState::answered ? kStateAnswered : kStateSent)
                        .bind(entry.retcode)
                        .bind(std::int64_t{entry.redirected ? 1 : 0})
                        .bind(id)
                        .run();
                },
                &failure);
    if (!answered) return refusalOf(failure);
    return {};
}

Result<> JournalDatabase::remove(std::int64_t id, bool flush) {
    JournalFailure failure;
    auto connection = lease(&failure);
    const bool removed = connection && (*connection)
                                           ->transact(
                                               flush,
                                               [&] {
                                                   Query remove(**connection, kDeleteAttempt);
                                                   return remove.bind(id).run();
                                               },
                                               &failure);
    if (!removed) return refusalOf(failure);
    return {};
}

Result<> JournalDatabase::keepApproval(std::int64_t id, const JournalEntry& entry) {
    JournalFailure failure;
    auto connection = lease(&failure);
    const auto at = now();
    const bool kept =
        connection &&
        (*connection)
            ->transact(
                false,
                [&] {
                    Query remove(**connection, kDeleteAttempt);
                    Query keep(**connection, kKeepApproval);
                    Query prune(**connection, kPruneApprovals);
                    return remove.bind(id).run() &&
                           keep.bind(entry.storeID).bind(entry.orderNo).bind(secondsOf(at)).run() &&
                           prune.bind(secondsOf(at - kApprovalRetention)).run();
                },
                &failure);
    if (!kept) return refusalOf(failure);
    return {};
}

void JournalDatabase::release(std::int64_t id, bool settled) {
    std::optional<std::string> me;
    {
        const std::lock_guard lock(mutex_);
        held_.erase(id);
        if (settled) return;
        if (owner_ && owner_->process == ::getpid()) me = owner_->id;
    }
    if (!me) return;
    // Anyone may take it now. No flush: should this be undone by a crash, its owner is gone too.
    auto connection = lease(nullptr);
    if (!connection) return;
    (*connection)
        ->transact(
            false,
            [&] {
                Query release(**connection, kReleaseAttempt);
                return release.bind(id).bind(std::string_view(*me)).run();
            },
            nullptr);
}

std::optional<JournalDatabase::Claims> JournalDatabase::claim(JournalFailure* failure) {
    const auto me = owner(failure);
    if (!me) return std::nullopt;
    auto connection = lease(failure);
    if (!connection) return std::nullopt;
    struct Row {
        StoredAttempt attempt;
        std::optional<std::string> owner;
    };
    std::vector<Row> rows;
    {
        Query select(**connection, kSelectAttempts);
        while (select.row()) {
            Row row{select.attempt(), std::nullopt};
            if (!select.isNull(10)) row.owner = select.text(10);
            rows.push_back(std::move(row));
        }
        if (!select.done()) {
            (*connection)->failed(failure);
            return std::nullopt;
        }
    }

    // Whose lock is held: this process's own attempts by its payments, another's by its flock.
    std::vector<std::string> dead;
    const auto alive = [&](const Row& row) {
        if (!row.owner) return false;
        if (*row.owner == *me) {
            const std::lock_guard lock(mutex_);
            return held_.contains(row.attempt.id);
        }
        if (std::ranges::find(dead, *row.owner) != dead.end()) return false;
        const fs::path path = ownerFile(directory_, *row.owner);
        const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() && errno == ENOENT) {
            dead.push_back(*row.owner);
            return false;
        }
        // A lock that cannot be looked at is left to its owner.
        if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
        ::flock(fd.get(), LOCK_UN);
        dead.push_back(*row.owner);
        return false;
    };

    Claims claims;
    std::vector<Row> free;
    for (auto& row : rows) {
        if (alive(row)) {
            claims.heldElsewhere.push_back(std::move(row.attempt.entry));
        } else {
            free.push_back(std::move(row));
        }
    }
    if (free.empty()) return claims;
    std::vector<std::int64_t> taken;
    // Taken in one transaction, with no flush: a claim lost in a crash died with its claimer.
    const bool claimed =
        (*connection)
            ->transact(
                false,
                [&] {
                    taken.clear();
                    for (const auto& row : free) {
                        Query take(**connection, kClaimAttempt);
                        if (!take.bind(std::string_view(*me))
                                 .bind(row.attempt.id)
                                 .bindOptional(row.owner)
                                 .run())
                            return false;
                        if (take.changes() == 1) taken.push_back(row.attempt.id);
                    }
                    // One a recovery of this process took meanwhile is left to it.
                    const std::lock_guard lock(mutex_);
                    std::erase_if(taken, [this](std::int64_t id) { return !held_.insert(id).second; });
                    return true;
                },
                failure);
    if (!claimed) {
        const std::lock_guard lock(mutex_);
        for (const auto id : taken) held_.erase(id);
        return std::nullopt;
    }
    for (auto& row : free) {
        if (std::ranges::find(taken, row.attempt.id) == taken.end()) {
            claims.heldElsewhere.push_back(std::move(row.attempt.entry));
            continue;
        }
        claims.claimed.emplace_back(AttemptHold(shared_from_this(), row.attempt.id),
                                    std::move(row.attempt.entry));
    }
    return claims;
}

std::optional<JournalFailure> JournalDatabase::damage() {
    JournalFailure failure;
    auto connection = lease(&failure);
    if (!connection) return failure;
    Query check(**connection, "PRAGMA quick_check");
    std::string found;
    while (check.row()) {
        const std::string line = check.text(0);
        if (line != "ok" && found.empty()) found = line;
    }
    if (!check.done()) return (*connection)->failure();
    if (found.empty()) return std::nullopt;
    return JournalFailure{JournalFailure::Kind::damaged, "journal database " + file_.string() + ": " + found};
}

std::vector<std::pair<fs::path, std::string>> JournalDatabase::unreadFiles() {
    // Files an earlier process held may be free now.
    migrate(nullptr);
    std::vector<std::pair<fs::path, std::string>> found;
    {
        const std::lock_guard lock(mutex_);
        found = unmoved_;
    }
    const std::string base(kFileName);
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool known = name == base || name == base + "-wal" || name == base + "-shm" ||
                           name == base + "-journal" || isOwnerName(name, kOwnerSuffix) ||
                           isOwnerName(name, kOwnerMakingSuffix) || isEarlierFormName(name);
        if (!known) found.emplace_back(it->path(), "journal file of an unexpected name");
    }
    std::sort(found.begin(), found.end());
    return found;
}

void JournalDatabase::tidy() {
    // The log checkpointed whole, and started again by the next commit: under payments that never
    // pause, SQLite's own checkpoints never find a moment to start it again, and it would only grow.
    // Its room is kept (cut back to kLogRoom by that commit).
    if (auto connection = lease(nullptr))
        (*connection)->exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(RESTART)");
    std::string me;
    {
        const std::lock_guard lock(mutex_);
        if (owner_) me = owner_->id;
    }
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isOwnerName(name, kOwnerSuffix) && !isOwnerName(name, kOwnerMakingSuffix)) continue;
        if (!me.empty() && name.find(me) != std::string::npos) continue;
        // Unlinked while locked: whoever opens it meanwhile finds it unlinked, and its owner gone.
        const Descriptor fd(::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (isLinked(fd.get(), it->path())) ::unlink(it->path().c_str());
        ::flock(fd.get(), LOCK_UN);
    }
}

std::vector<StoredAttempt> JournalDatabase::attempts(JournalFailure* failure) {
    std::vector<StoredAttempt> found;
    auto connection = lease(failure);
    if (!connection) return found;
    Query select(**connection, kSelectAttempts);
    while (select.row()) found.push_back(select.attempt());
    if (!select.done()) (*connection)->failed(failure);
    return found;
}

std::vector<StoredApproval> JournalDatabase::approvals(JournalFailure* failure) {
    std::vector<StoredApproval> found;
    auto connection = lease(failure);
    if (!connection) return found;
    Query select(**connection, kSelectApprovals);
    while (select.row()) {
        found.push_back({select.text(0), select.text(1),
                         std::chrono::sys_seconds(std::chrono::seconds(select.integer(2)))});
    }
    if (!select.done()) (*connection)->failed(failure);
    return found;
}

bool JournalDatabase::pruneApprovals(std::chrono::sys_seconds cutoff, JournalFailure* failure) {
    auto connection = lease(failure);
    return connection && (*connection)
                             ->transact(
                                 true,
                                 [&] {
                                     Query prune(**connection, kPruneApprovals);
                                     return prune.bind(secondsOf(cutoff)).run();
                                 },
                                 failure);
}

}  // namespace veltrane::internal
