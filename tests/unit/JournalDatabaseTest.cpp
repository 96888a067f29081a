// The recovery journal's database: durable attempts and kept approvals, owners across processes,
// work that does not grow with the journal, and the faults of the disk and the process.
#include "journal/JournalDatabase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "journal/AttemptHold.h"
#include "journal/JournalDirectory.h"
#include "journal/PaymentJournal.h"
#include "support/TestSupport.h"
#include "veltrane/Scoped.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using internal::JournalDatabase;
using internal::JournalFailure;

JournalEntry sampleEntry(std::string orderNo = "A-1") {
    JournalEntry entry;
    entry.storeID = "SHOP-1";
    entry.orderNo = std::move(orderNo);
    entry.amount = "1500";
    entry.currency = "TWD";
    entry.transType = "1";
    entry.time = std::chrono::sys_days(std::chrono::year(2031) / 5 / 17) + std::chrono::hours(9);
    return entry;
}

JournalEntry answeredEntry(std::string orderNo = "A-1") {
    JournalEntry entry = sampleEntry(std::move(orderNo));
    entry.state = JournalState::answered;
    entry.retcode = "00";
    return entry;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// Runs `body` in a child process; its exit status (0: what the child checked held).
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs SQL on the database file outside the journal, as a person or a filler would.
void execute(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Where the next frame of the write-ahead log `wal` goes: past its frames, in the room made after them.
std::uintmax_t endOfLog(const fs::path& wal) {
    const std::string log = internal::readWholeFile(wal).value();
    const auto word = [&log](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(log.at(at + i));
        return std::size_t{value};
    };
    constexpr std::size_t kHeader = 32;
    constexpr std::size_t kFrameHeader = 24;
    const std::size_t frame = kFrameHeader + word(8);  // the page size
    std::size_t end = kHeader;
    // A frame of this log bears the log header's salts.
    while (end + frame <= log.size() && log.compare(end + 8, 8, log, 16, 8) == 0) end += frame;
    return end;
}

class JournalDatabaseTest : public ::testing::Test {
protected:
    fs::path directory() const { return temp_.path() / "journal"; }
    std::shared_ptr<JournalDatabase> database() const {
        JournalFailure failure;
        auto opened = JournalDatabase::open(directory(), &failure);
        EXPECT_TRUE(opened) << failure.reason;
        return opened;
    }
    internal::AttemptHold write(const JournalEntry& entry = sampleEntry()) const {
        JournalFailure failure;
        auto hold = database()->write(entry, &failure);
        EXPECT_TRUE(hold) << failure.reason;
        return std::move(hold).value();
    }
    std::vector<JournalEntry> entries() const {
        std::vector<JournalEntry> found;
        for (auto& attempt : database()->attempts()) found.push_back(std::move(attempt.entry));
        return found;
    }

    test::TempDir temp_;
};

TEST_F(JournalDatabaseTest, AnAttemptIsKeptMode600InADirectoryMade700) {
    const auto hold = write();
    EXPECT_EQ(entries(), std::vector<JournalEntry>{sampleEntry()});
    EXPECT_EQ(modeOf(directory()), 0700u);
    for (const auto* name : {"journal.sqlite3", "journal.sqlite3-wal", "journal.sqlite3-shm"})
        EXPECT_EQ(modeOf(directory() / name), 0600u) << name;
}

TEST_F(JournalDatabaseTest, EachStateChangeStandsAloneAndAnApprovalOutlivesItsAttempt) {
    auto hold = write();
    ASSERT_TRUE(hold.update(answeredEntry()));
    EXPECT_EQ(entries(), std::vector<JournalEntry>{answeredEntry()});
    EXPECT_TRUE(database()->approved("SHOP-1", "A-1").value()) << "an answered approval counts";
    ASSERT_TRUE(hold.becomeApproval(answeredEntry()));
    EXPECT_TRUE(entries().empty());
    const auto kept = database()->approvals();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].orderNo, "A-1");
    EXPECT_TRUE(database()->approved("SHOP-1", "A-1").value());
    EXPECT_FALSE(database()->approved("SHOP-1", "A-2").value());
    EXPECT_FALSE(database()->approved("SHOP-2", "A-1").value());

    auto declined = write(sampleEntry("A-3"));
    ASSERT_TRUE(declined.remove(false));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(database()->approvals().size(), 1u);
}

TEST_F(JournalDatabaseTest, ApprovalsAreKeptByAgeAndOnlyWhileNoAttemptOfTheirOrderIsLeft) {
    const auto file = directory() / "journal.sqlite3";
    database();
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto old = now - JournalDatabase::kApprovalRetention - std::chrono::days(1);
    const auto recent = now - JournalDatabase::kApprovalRetention + std::chrono::days(1);
    execute(file, "INSERT INTO approvals VALUES ('SHOP-1', 'OLD', " +
                      std::to_string(old.time_since_epoch().count()) + "), ('SHOP-1', 'GUARDING', " +
                      std::to_string(old.time_since_epoch().count()) + "), ('SHOP-1', 'RECENT', " +
                      std::to_string(recent.time_since_epoch().count()) + ")");
    const auto guarded = write(sampleEntry("GUARDING"));  // an attempt of that order is still open

    // A payment's approval prunes as it is kept.
    auto hold = write(sampleEntry("NEW"));
    ASSERT_TRUE(hold.becomeApproval(answeredEntry("NEW")));
    std::vector<std::string> left;
    for (const auto& approval : database()->approvals()) left.push_back(approval.orderNo);
    EXPECT_EQ(left, (std::vector<std::string>{"GUARDING", "NEW", "RECENT"}));
}

TEST_F(JournalDatabaseTest, AHeldAttemptIsLeftToItsHolderInThisProcessAndAnother) {
    auto mine = write(sampleEntry("MINE"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another process of the app, paying: its attempt stays held until it dies.
        auto database = JournalDatabase::open(directory(), nullptr);
        auto held = database ? database->write(sampleEntry("THEIRS"), nullptr) : std::nullopt;
        const char done = held ? 'y' : 'n';
        if (::write(ready[1], &done, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');

    auto claims = database()->claim(nullptr);
    ASSERT_TRUE(claims);
    EXPECT_TRUE(claims->claimed.empty());
    EXPECT_EQ(claims->heldElsewhere.size(), 2u);
    claims.reset();

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    claims = database()->claim(nullptr);
    ASSERT_TRUE(claims);
    ASSERT_EQ(claims->claimed.size(), 1u) << "the dead process's attempt is anyone's";
    EXPECT_EQ(claims->claimed[0].second.orderNo, "THEIRS");
    EXPECT_EQ(claims->heldElsewhere.size(), 1u);
    auto again = database()->claim(nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->claimed.empty()) << "one claimer at a time";
    claims.reset();
    mine.remove();
    database()->tidy();
    std::size_t owners = 0;
    for (const auto& file : fs::directory_iterator(directory()))
        owners += file.path().filename().string().starts_with("owner-") ? 1 : 0;
    EXPECT_EQ(owners, 1u) << "the dead owner's lock removed, this process's kept";
}

// SQLite forbids using a connection across fork(): a child opens its own, and the parent's goes on.
TEST_F(JournalDatabaseTest, AChildOfForkUsesNoneOfItsParentsConnections) {
    const auto parent = database();
    auto held = write(sampleEntry("PARENT"));
    const int ended = inChild([&] {
        JournalFailure failure;
        const auto own = JournalDatabase::open(directory(), &failure);
        if (!own || own == parent) return 1;
        if (parent->approved("SHOP-1", "PARENT")) return 2;
        auto hold = own->write(sampleEntry("CHILD"), &failure);
        if (!hold || !hold->remove()) return 3;
        return 0;
    });
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(database(), parent);
    const auto left = entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].orderNo, "PARENT");
    EXPECT_TRUE(held.remove());
    EXPECT_FALSE(database()->damage());
}

// The log's room is made once: the last connection of a process leaves it for the next.
TEST_F(JournalDatabaseTest, TheLogKeepsItsRoomWhenTheLastConnectionCloses) {
    const int ended = inChild([this] {
        auto hold = JournalDatabase::open(directory(), nullptr)->write(sampleEntry("ROOM"), nullptr);
        if (!hold || !hold->remove()) return 1;
        std::exit(0);  // the process's databases closed as it ends
    });
    ASSERT_EQ(ended, 0);
    EXPECT_GE(fs::file_size(directory() / "journal.sqlite3-wal"), 4u * 1024 * 1024);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(database()->damage());
}

// Several processes recover one journal at the same time: each attempt is taken by one of them.
TEST_F(JournalDatabaseTest, ProcessesRacingForAttemptsTakeEachOnce) {
    constexpr int kEntries = 40;
    constexpr int kProcesses = 4;
    for (int i = 0; i < kEntries; ++i) write(sampleEntry("R-" + std::to_string(i)));
    const fs::path log = temp_.path() / "taken";
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            auto database = JournalDatabase::open(directory(), nullptr);
            auto claims = database ? database->claim(nullptr) : std::nullopt;
            if (!claims) ::_exit(1);
            for (auto& [hold, entry] : claims->claimed) {
                const std::string line = entry.orderNo + "\n";
                if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
                if (!hold.remove()) ::_exit(3);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<std::string, int> times;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) ++times[line];
    EXPECT_EQ(times.size(), static_cast<std::size_t>(kEntries));
    for (const auto& [orderNo, count] : times) EXPECT_EQ(count, 1) << orderNo;
    EXPECT_TRUE(entries().empty());
}

// A payment's work, counted in SQLite's steps: the same beside 20,000 approvals and 5,000 kept
// attempts as in an empty journal, and never a full scan.
TEST_F(JournalDatabaseTest, APaymentsWorkDoesNotGrowWithTheJournal) {
    const auto payment = [this](const std::string& orderNo) {
        const auto database = this->database();
        const auto before = database->work();
        auto hold = database->write(sampleEntry(orderNo), nullptr);
        EXPECT_TRUE(hold && hold->update(answeredEntry(orderNo)) &&
                    hold->becomeApproval(answeredEntry(orderNo)));
        EXPECT_TRUE(database->approved("SHOP-1", orderNo).value());
        const auto after = database->work();
        return JournalDatabase::Work{after.steps - before.steps, after.fullScanSteps - before.fullScanSteps};
    };
    payment("WARM");  // statements prepared
    const auto empty = payment("EMPTY");

    const auto now = std::to_string(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                                        .time_since_epoch()
                                        .count());
    execute(directory() / "journal.sqlite3",
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO approvals SELECT 'SHOP-1', 'APPROVED-' || i, " +
                now +
                " FROM n;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                "INSERT INTO attempts (store_id, order_no, amount, currency, trans_type, made_at, state, "
                "retcode, "
                "redirected, owner) SELECT 'SHOP-1', 'KEPT-' || i, '1', 'TWD', '1', " +
                now + ", 'sent', '', 0, NULL FROM n");
    const auto full = payment("FULL");

    EXPECT_GT(empty.steps, 0);
    EXPECT_LE(full.steps, 2 * empty.steps) << "empty " << empty.steps << ", full " << full.steps;
    EXPECT_EQ(empty.fullScanSteps, 0);
    EXPECT_EQ(full.fullScanSteps, 0);
    RecordProperty("steps_empty", std::to_string(empty.steps));
    RecordProperty("steps_full", std::to_string(full.steps));
    std::cout << "journal steps of a payment: empty " << empty.steps << ", beside 20,000 approvals and 5,000 "
              << "attempts " << full.steps << "\n";
}

TEST_F(JournalDatabaseTest, APathThatIsNoDirectoryOrADatabaseThatIsNoFileIsRefusedAtOnce) {
    const fs::path file = temp_.write("plain-file", "x");
    JournalFailure failure;
    EXPECT_FALSE(JournalDatabase::open(file, &failure));
    EXPECT_NE(failure.reason.find("is not a directory"), std::string::npos) << failure.reason;
    EXPECT_FALSE(JournalDatabase::open(file / "veltrane", &failure));
    EXPECT_NE(failure.reason.find("journal directory"), std::string::npos) << failure.reason;

    // A FIFO where the database or its log belongs would make an open wait forever.
    for (const auto* name : {"journal.sqlite3", "journal.sqlite3-wal"}) {
        SCOPED_TRACE(name);
        const fs::path fifoDirectory = temp_.path() / (std::string("fifo-") + name);
        fs::create_directories(fifoDirectory);
        if (std::string_view(name) != "journal.sqlite3") execute(fifoDirectory / "journal.sqlite3", "");
        ASSERT_EQ(::mkfifo((fifoDirectory / name).c_str(), 0600), 0);
        EXPECT_FALSE(JournalDatabase::open(fifoDirectory, &failure));
        EXPECT_NE(failure.reason.find("is not a regular file"), std::string::npos) << failure.reason;
    }
}

TEST_F(JournalDatabaseTest, ADamagedDatabaseIsReportedOnceAndNothingIsSettled) {
    write(sampleEntry("D-1"));
    write(sampleEntry("D-2"));
    const fs::path file = directory() / "journal.sqlite3";
    // Checkpointed into the database file, then the file garbled or truncated.
    execute(file, "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string whole = internal::readWholeFile(file).value();
    ASSERT_GE(whole.size(), 4u * 4096u);
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"garbled header", std::string(100, '\x5a') + whole.substr(100)},
        {"garbled table page", whole.substr(0, 4096) + std::string(4096, '\x5a') + whole.substr(8192)},
        {"truncated", whole.substr(0, 4096 + 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir place;
        const fs::path damaged = place.path() / "journal";
        fs::create_directories(damaged);
        std::ofstream(damaged / "journal.sqlite3", std::ios::binary) << c.image;
        const Scoped<fs::path> scope(&internal::setJournalDirectory, damaged);
        std::vector<std::shared_ptr<RecoveredPayment>> records;
        internal::recoverPayments([&](const std::shared_ptr<RecoveredPayment>& record) {
            records.push_back(record);
            return true;
        });
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->retcode, codes::kJournalEntryDamaged);
        EXPECT_EQ(records[0]->file, damaged / "journal.sqlite3");
        EXPECT_NE(records[0]->resultCode.find((damaged / "journal.sqlite3").string()), std::string::npos);
        EXPECT_EQ(internal::readWholeFile(damaged / "journal.sqlite3").value(), c.image) << "left as it was";

        // A payment is refused with nothing sent.
        VeltraneParams request;
        request.storeID = "SHOP-1";
        request.orderNo = "D-3";
        const auto payment = internal::PaymentInFlight::begin(request);
        ASSERT_TRUE(payment.refusal());
        EXPECT_EQ(payment.refusal()->retcode, codes::kJournalUnavailable);
    }
}

TEST_F(JournalDatabaseTest, AFullDiskRefusesThePaymentAndLeavesNothingHalfWritten) {
    write(sampleEntry("F-1"));
    const int ended = inChild([this] {
        const Scoped<fs::path> scope(&internal::setJournalDirectory, directory());
        ::signal(SIGXFSZ, SIG_IGN);
        auto database = JournalDatabase::open(directory(), nullptr);
        if (!database) return 2;
        // No file may be written past the log's last frame: the next frame cannot be written.
        const auto end = static_cast<rlim_t>(endOfLog(directory() / "journal.sqlite3-wal"));
        if (end >= fs::file_size(directory() / "journal.sqlite3-wal")) return 6;  // no room was made
        const rlimit limit{end, end};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        VeltraneParams request;
        request.storeID = "SHOP-1";
        request.orderNo = "F-2";
        const auto payment = internal::PaymentInFlight::begin(request);
        if (!payment.refusal() || payment.refusal()->retcode != codes::kJournalUnavailable) return 4;
        return payment.pending() ? 5 : 0;
    });
    EXPECT_EQ(ended, 0);
    const auto left = entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].orderNo, "F-1");
    EXPECT_FALSE(database()->damage());
}

TEST_F(JournalDatabaseTest, RunningOutOfDescriptorsIsReportedAsSuchNotAsDamage) {
#if defined(__SANITIZE_ADDRESS__)
    // The preset that builds AddressSanitizer builds UndefinedBehaviorSanitizer too, whose check of
    // an object's type makes a pipe of its own: with no descriptor left it reports every object.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    write(sampleEntry("N-1"));
    const fs::path other = temp_.path() / "other";
    const int ended = inChild([&] {
        const Scoped<fs::path> scope(&internal::setJournalDirectory, other);
        fs::create_directories(other);
        // Every descriptor in use: nothing more can be opened.
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        std::vector<std::shared_ptr<RecoveredPayment>> records;
        internal::recoverPayments([&](const std::shared_ptr<RecoveredPayment>& record) {
            records.push_back(record);
            return true;
        });
        if (records.size() != 1 || records[0]->retcode != codes::kJournalNotOpened) return 3;
        if (records[0]->resultCode.find("Too many open files") == std::string::npos) return 4;
        JournalFailure failure;
        if (JournalDatabase::open(other, &failure) || failure.kind != JournalFailure::Kind::descriptors)
            return 5;
        return 0;
    });
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(JournalDatabaseTest, NoFileHoldsCardData) {
    VeltraneParams request;
    request.storeID = "SHOP-1";
    request.orderNo = "A-9";
    request.amount = "1500";
    request.currency = "TWD";
    request.transType = "1";
    request.creditCard = "4111111111111111";
    request.expiration = "2812";
    request.cvc = "987";
    request.trxToken = "TOKEN-5f3a9c";
    request.e60 = "delay:100";
    const std::string checkToken = Veltrane(std::string()).CreateSN(request);
    const std::vector<std::string> secrets = {request.creditCard, request.expiration, request.cvc,
                                              request.trxToken,   checkToken,         request.e60};
    auto hold = write(internal::journalEntryFor(request, sampleEntry().time));
    ASSERT_TRUE(hold.update(answeredEntry("A-9")));
    for (const auto& file : fs::directory_iterator(directory())) {
        const std::string contents = internal::readWholeFile(file.path()).value_or("");
        for (const auto& secret : secrets) EXPECT_EQ(contents.find(secret), std::string::npos) << file.path();
    }
}

TEST(JournalDefaultDirectory, TheUsersDataDirectory) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";
    const struct {
        const char* dataHome;  // null: unset
        const char* home;
        const char* expected;
    } cases[] = {
        {"/srv/data", "/home/ann", "/srv/data/veltrane"},
        {nullptr, "/home/ann", "/home/ann/.local/share/veltrane"},
        {"", "/home/ann", "/home/ann/.local/share/veltrane"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/veltrane"},  // not a base directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.dataHome) {
            ::setenv("XDG_DATA_HOME", c.dataHome, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(internal::defaultJournalDirectory(), fs::path(c.expected));
    }
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace veltrane
