// The non-blocking operations on the exchange engine, many in flight at once against the sandbox:
// each delivers its own record exactly once, on a few threads of the SDK's; payments journaled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "JournalSupport.h"
#include "SandboxApp.h"
#include "http/ExchangeEngine.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Record = std::shared_ptr<VeltraneReturnArgs>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kInFlight = 200;  // the sanitizers slow every exchange several times over
#else
constexpr int kInFlight = 1000;
#endif
// Each payment flushes its journal entry, a disk wait, before it is sent.
constexpr int kPaymentsInFlight = kInFlight / 5;

// The SDK's threads are named: its worker pools' and the engine's I/O thread (and what they start).
int sdkThreads() {
    // Reads Linux's per-thread entries in /proc. The kernel cuts a thread name to 15 characters,
    // which leaves the 9 of the prefix intact.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        // A thread that exits between the listing and this read leaves name empty, so it is not
        // counted and nothing fails.
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("veltrane-")) ++count;
    }
    return count;
}

// The records of many operations in flight, each by its index.
struct InFlight {
    // One slot for each operation exists from the start, so a completion only indexes and an
    // operation that never delivers shows as an empty slot.
    explicit InFlight(int count) : records(static_cast<std::size_t>(count)) {}

    // The completion keeps a pointer to this object, so the object must stay in place and outlive
    // the operations. The slots and the counter have no lock: completions must run on the thread
    // that drives awaitAll.
    ResultCompletion completion(int index) {
        return [this, index](Record record) {
            // Appended and not assigned, so that a second delivery shows as a size of 2 instead of
            // overwriting the first.
            records[static_cast<std::size_t>(index)].push_back(std::move(record));
            ++delivered;
        };
    }
    // Drives the main thread until every one has delivered, and a while longer for a second
    // delivery; the most SDK threads seen meanwhile.
    int awaitAll() {
        int mostThreads = 0;
        headless::runUntil(
            [&] {
                // Sampled each time the predicate is evaluated, so the result is the highest count
                // seen at those moments and a shorter peak between two of them can be missed.
                mostThreads = std::max(mostThreads, sdkThreads());
                // Counts deliveries and not distinct operations: a duplicate could end this wait
                // early, which is why the tests also check the size of each slot.
                return delivered >= static_cast<int>(records.size());
            },
            120s);
        // The predicate never holds, so this runs for the full 100 ms and gives a late duplicate
        // the chance to land.
        headless::runUntil([] { return false; }, 100ms);
        return mostThreads;
    }

    std::vector<std::vector<Record>> records;
    int delivered = 0;
};

class ExchangeEngineTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the app directory already exists and is the
    // main bundle when the sandbox writes its configuration there.
    ExchangeEngineTest() {
        headless::install();
        sandbox_.writeConfiguration(app_.path());
    }

    test::ConsoleCapture console_;
    test::TransportScope transport_{{10s, 20s}};
    sandbox::Sandbox sandbox_;
    test::TempDir app_;
    // Declared after app_ because it is built from its path; in the reverse order of destruction
    // the bundle scope ends before the directory object does.
    test::MainBundleScope bundle_{app_.path()};
};

TEST_F(ExchangeEngineTest, ManyQueriesInFlightEachDeliverTheirOwnRecordOnce) {
    VeltraneParams authorized = test::sandboxPayment("EE-A", sandbox::card::kApprove);
    VeltraneParams declined = test::sandboxPayment("EE-D", sandbox::card::kDecline);
    ASSERT_EQ(Veltrane().auth(authorized)->retcode, codes::kSuccess);
    ASSERT_EQ(Veltrane().auth(declined)->retcode, sandbox::code::kCardDeclined);
    authorized.transType = declined.transType = "7";

    InFlight queries(kInFlight);
    for (int i = 0; i < kInFlight; ++i) queryAsync(i % 2 ? authorized : declined, queries.completion(i));
    const int mostThreads = queries.awaitAll();
    const auto& records = queries.records;

    // The I/O threads, the steps thread and the console's.
    EXPECT_LE(mostThreads, internal::engineIoThreads() + 2)
        << "the exchanges wait on sockets, not on threads";
    EXPECT_EQ(sandbox_.requestCount(sandbox::RequestKind::Query), static_cast<std::size_t>(kInFlight));
    for (int i = 0; i < kInFlight; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(records[static_cast<std::size_t>(i)].size(), 1u) << "delivered exactly once";
        const Record& record = records[static_cast<std::size_t>(i)].front();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->retcode, codes::kSuccess);
        EXPECT_EQ(record->orderstatus, i % 2 ? sandbox::status::kAuthorized : sandbox::status::kDeclined);
    }
}

// An app's console sink that takes its time (here: until the test lets it go) holds up none of the
// exchanges in flight: what the I/O threads print (as each reads its reply) waits for the sink on a
// thread of its own.
TEST(ExchangeEngine, ASlowConsoleSinkDoesNotHoldUpTheExchangesInFlight) {
    test::LoopbackServer server;
    server.server().Post("/reply", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("retCode=00", "text/plain");
    });
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::vector<std::string> lines;
    const console::Sink previous = console::setSink([&](std::string_view line) {
        std::unique_lock lock(mutex);
        lines.emplace_back(line);
        entered = true;
        changed.notify_all();
        // A deadline rather than a hang should an exchange's thread wait here after all.
        changed.wait_for(lock, 300s, [&] { return released; });
    });
    // Timeouts far past the slowest machine: the loopback server answers 64 connections with a few
    // threads, which under ThreadSanitizer on busy cores takes seconds.
    const auto transport = std::make_shared<http::CurlTransport>(http::Timeouts{120s, 240s});
    constexpr int kExchanges = 64;
    std::atomic<int> ok{0}, ended{0};
    for (int i = 0; i < kExchanges; ++i) {
        internal::startEngineExchange({transport, server.url("/reply"), "a=1", "text/plain", nullptr},
                                      [&, i](http::Result result) {
                                          console::print("reply read:", std::to_string(i));
                                          if (result.status == 200) ++ok;
                                          ++ended;
                                      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 250s;
    while (ended < kExchanges && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    bool heldThroughout = false;
    {
        std::lock_guard lock(mutex);
        heldThroughout = entered && !released;
        released = true;
    }
    changed.notify_all();
    console::setSink(previous);  // after the lines still queued

    EXPECT_EQ(ended, kExchanges);
    EXPECT_EQ(ok, kExchanges);
    EXPECT_TRUE(heldThroughout) << "every exchange ended while the sink still held a line";
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kExchanges)) << "every line reached the sink in the end";
}

// An app's subclass overrides the blocking operation, and an app's transport has only the blocking
// post: both still run, on the worker pool.
class CountingClient : public Veltrane {
public:
    using Veltrane::Veltrane;
    std::shared_ptr<VeltraneReturnArgs> query(VeltraneParams& veltraneParams) override {
        ++queries;
        return Veltrane::query(veltraneParams);
    }
    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams) override {
        ++authorizations;
        return Veltrane::auth(veltraneParams);
    }
    // Static because the operation takes ownership of the client, leaving the test no instance to
    // ask, and atomic because the overrides run on the worker pool. The counts are not reset, so
    // another user of this class in the same process would shift the expected 1.
    static inline std::atomic<int> queries{0};
    static inline std::atomic<int> authorizations{0};
};

class CountingTransport : public http::Transport {
public:
    http::Result post(std::string_view url, std::string_view body, std::string_view contentType) override {
        ++posts;
        return inner.post(url, body, contentType);
    }
    // Held as a member and not inherited from, so the SDK sees a transport that offers just the
    // blocking post while real requests still go out.
    http::CurlTransport inner{{10s, 20s}};
    std::atomic<int> posts{0};
};

TEST_F(ExchangeEngineTest, AnAppsClientOrTransportStillRuns) {
    const test::TempDir journal;
    const test::JournalDirectoryScope journalScope(journal.path());
    VeltraneParams query = test::sandboxPayment("EE-S", sandbox::card::kApprove);
    ASSERT_EQ(Veltrane().auth(query)->retcode, codes::kSuccess);
    query.transType = "7";
    // Gives null both when nothing arrives in 30 seconds and when more than one record is there,
    // so the ASSERT_TRUE after each call covers both cases.
    const auto await = [](std::vector<Record>& records) {
        headless::runUntil([&] { return !records.empty(); }, 30s);
        return records.size() == 1 ? records.front() : nullptr;
    };
    std::vector<Record> records;
    const auto completion = [&](Record r) { records.push_back(std::move(r)); };

    queryAsync(query, completion, std::make_unique<CountingClient>());
    const Record subclassQuery = await(records);
    ASSERT_TRUE(subclassQuery);
    EXPECT_EQ(subclassQuery->orderstatus, sandbox::status::kAuthorized);
    EXPECT_EQ(CountingClient::queries, 1);
    // Without this the next wait would end at once on the previous record.
    records.clear();
    authAsync(test::sandboxPayment("EE-S2", sandbox::card::kApprove), completion,
              std::make_unique<CountingClient>());
    const Record subclassPayment = await(records);
    ASSERT_TRUE(subclassPayment);
    EXPECT_EQ(subclassPayment->retcode, codes::kSuccess);
    EXPECT_EQ(CountingClient::authorizations, 1);

    const auto transport = std::make_shared<CountingTransport>();
    const auto previous = http::installTransport(transport);
    records.clear();
    queryAsync(query, completion);
    const Record transportQuery = await(records);
    records.clear();
    authAsync(test::sandboxPayment("EE-S3", sandbox::card::kApprove), completion);
    const Record transportPayment = await(records);
    // Put back before the assertions: a failing ASSERT returns from the test and would leave the
    // counting transport installed for later ones.
    http::installTransport(previous);
    ASSERT_TRUE(transportQuery);
    EXPECT_EQ(transportQuery->orderstatus, sandbox::status::kAuthorized);
    ASSERT_TRUE(transportPayment);
    EXPECT_EQ(transportPayment->retcode, codes::kSuccess);
    // One post for the query and one for the payment EE-S3; the earlier operations ran before this
    // transport was installed.
    EXPECT_EQ(transport->posts, 2);
    // Polled, since an entry may settle after its record is delivered. The two are EE-S2 and
    // EE-S3; the blocking authorization of EE-S is not among them.
    EXPECT_TRUE(headless::runUntil([&] { return test::approvals(journal.path()).size() == 2; }, 10s))
        << "both payments journaled and settled as approved";
    EXPECT_TRUE(test::noEntryLeft(journal.path()));
}

// A token issued by an approved payment of the token merchant.
std::string issuedToken(std::string orderNo) {
    VeltraneParams first = test::sandboxPayment(std::move(orderNo), sandbox::card::kApprove,
                                                std::string(test::kSandboxTokenMerchant));
    // Asks for a token to be issued along with the approval.
    first.trxTokenFlag = "1";
    const auto issued = Veltrane().auth(first);
    // An ASSERT cannot be used in a function that returns a value, so callers check that the token
    // is not empty before they go on.
    EXPECT_EQ(issued->retcode, codes::kSuccess);
    return issued->trxToken;
}

// Leaves the card number and the security code empty, so the token is all that can identify the
// card.
VeltraneParams tokenPayment(std::string orderNo, const std::string& token) {
    VeltraneParams payment =
        test::sandboxPayment(std::move(orderNo), "", std::string(test::kSandboxTokenMerchant));
    payment.cvc.clear();
    payment.trxToken = token;
    return payment;
}

TEST_F(ExchangeEngineTest, ManyTokenPaymentsInFlightEachDeliverOnceJournaled) {
    const test::TempDir journal;
    const test::JournalDirectoryScope journalScope(journal.path());
    const std::string token = issuedToken("EE-T");
    ASSERT_FALSE(token.empty());
    const auto authorizationsBefore = sandbox_.requestCount(sandbox::RequestKind::Authorization);

    InFlight payments(kPaymentsInFlight);
    for (int i = 0; i < kPaymentsInFlight; ++i)
        payWithTrxTokenAsync(tokenPayment("EE-T" + std::to_string(i), token), payments.completion(i));
    const int mostThreads = payments.awaitAll();
    const auto& records = payments.records;

    // The worker pool's 8 (the journal's flushes), the steps pool's 1, the I/O threads and the
    // console's at most.
    EXPECT_LE(mostThreads, 8 + 1 + internal::engineIoThreads() + 1)
        << "the payments wait on sockets, not on threads";
    EXPECT_EQ(sandbox_.requestCount(sandbox::RequestKind::Authorization) - authorizationsBefore,
              static_cast<std::size_t>(kPaymentsInFlight));
    for (int i = 0; i < kPaymentsInFlight; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(records[static_cast<std::size_t>(i)].size(), 1u) << "delivered exactly once";
        ASSERT_TRUE(records[static_cast<std::size_t>(i)].front());
        EXPECT_EQ(records[static_cast<std::size_t>(i)].front()->retcode, codes::kSuccess);
    }
    EXPECT_EQ(test::approvals(journal.path()).size(), static_cast<std::size_t>(kPaymentsInFlight));
    EXPECT_TRUE(test::noEntryLeft(journal.path())) << "every entry settled after its delivery";
}

// An approval is made durable as answered before the main thread has anything to run for it: the
// main thread never waits for a payment's flush.
TEST_F(ExchangeEngineTest, AnApprovalIsAnsweredDurablyBeforeTheMainThreadRuns) {
    const test::TempDir journal;
    const test::JournalDirectoryScope journalScope(journal.path());
    const std::string token = issuedToken("EE-A");
    ASSERT_FALSE(token.empty());
    Record delivered;
    // Captures the local by reference, so the test has to drive the main thread until the delivery
    // before it returns.
    payWithTrxTokenAsync(tokenPayment("EE-A1", token), [&](Record record) { delivered = std::move(record); });
    const auto answered = [&] {
        // Reads the directory afresh on each call, so it sees what has reached the journal and no
        // state held in memory.
        const auto entries = test::journalEntries(journal.path());
        return std::any_of(entries.begin(), entries.end(),
                           [](const JournalEntry& entry) { return entry.state == JournalState::answered; });
    };
    // The main thread runs nothing while this waits.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asked again after the loop, which may have ended at its deadline. The entry is still in the
    // answered state because it settles only once the record is delivered, and that needs the main
    // thread.
    EXPECT_TRUE(answered());
    headless::runUntil([&] { return delivered != nullptr; }, 60s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->retcode, codes::kSuccess);
    EXPECT_TRUE(test::noEntryLeft(journal.path())) << "settled once delivered";
}

TEST_F(ExchangeEngineTest, APaymentWhoseEntryCannotBeMadeSendsNothing) {
    const test::TempDir journal;
    // A path below a regular file: no directory can be created there, whatever the permissions of
    // the user running the test.
    const auto blocked = app_.write("not-a-directory", "x") / "veltrane";
    const struct {
        const char* name;
        std::filesystem::path journal;
        std::string orderNo;
        std::string_view retcode;
    } cases[] = {
        {"an unusable journal", blocked, "EE-J1", codes::kJournalUnavailable},
        {"an order number that is not UTF-8", journal.path(), "EE-J\xff", codes::kOrderFieldNotText},
    };
    for (const auto& c : cases) {
        // Both operations share one signature, which lets a single loop cover them.
        for (const auto pay : {&authAsync, &payWithTrxTokenAsync}) {
            SCOPED_TRACE(c.name);
            const test::JournalDirectoryScope journalScope(c.journal);
            VeltraneParams request = tokenPayment(c.orderNo, "a-token");
            // With a card as well as a token, the same request suits either operation, so the
            // journal or the order number is what stops it.
            request.creditCard = sandbox::card::kApprove;
            std::vector<Record> records;
            // Called through a pointer, the functions have no default arguments, so the absent
            // client is passed explicitly.
            pay(
                request, [&](Record r) { records.push_back(std::move(r)); }, nullptr);
            headless::runUntil([&] { return !records.empty(); }, 30s);
            // A further 50 ms in which a second record would arrive and break the size check.
            headless::runUntil([] { return false; }, 50ms);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records.front()->retcode, c.retcode);
        }
    }
    // An absolute count works here because this test places no order beforehand.
    EXPECT_EQ(sandbox_.requestCount(sandbox::RequestKind::Authorization), 0u) << "nothing was sent";
    EXPECT_TRUE(test::journalSettled(journal.path()));
}

}  // namespace
}  // namespace veltrane
