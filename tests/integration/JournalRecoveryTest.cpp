// AppCoordinator::recoverPayments against the sandbox gateway: each journal entry's order queried,
// reversed when authorized, one record each to the delegate; damaged entries reported and kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "JournalSupport.h"
#include "journal/PaymentJournal.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
namespace status = sandbox::status;
using sandbox::RequestKind;

// Keeps the records in the order they were delivered and never drops one itself. A test that runs
// recovery more than once must either clear the vector first or count on: after one payment and
// one recovery, index 1 is the recovery's record.
class RecordLog : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        records.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> records;
};

// A gateway that refuses every reversal, behind the client's own query.
class RefusingReversals : public Veltrane {
public:
    // The refusal is built here without a request, so the sandbox's ledger is not touched and its
    // count of reversals does not grow. The parameters are ignored, so any order gets the same
    // answer.
    std::shared_ptr<VeltraneReturnArgs> authRev(VeltraneParams& /*veltraneParams*/) override {
        auto refused = std::make_shared<VeltraneReturnArgs>();
        refused->retcode = sandbox::code::kReversalRefused;
        return refused;
    }
};

class JournalRecovery : public test::SandboxJournalTest {
protected:
    // The fixture keeps its own shared pointer to the log, so the records can be read after a
    // recovery. A test that must not log its result uses a temporary AppCoordinator, which has no
    // delegate.
    JournalRecovery() { coordinator_.delegate = log_; }
    // Runs after each test body while the base class's console capture still exists, so every test
    // of this fixture also checks that the approved card's number was not printed in clear.
    ~JournalRecovery() override { test::expectCardDataMasked(console_, {std::string(card::kApprove)}); }

    const std::filesystem::path& directory() const { return journal_.path(); }

    // The values are positional and must follow the order of JournalEntry's fields. The time is
    // fixed, so two calls with the same order number give equal entries; tests compare a recovered
    // entry with a fresh call instead of keeping the one they wrote. Tests that need another state
    // change the returned copy.
    static JournalEntry entryFor(std::string orderNo) {
        using namespace std::chrono;
        return {"SANDBOX-USD",
                std::move(orderNo),
                "1500",
                "USD",
                "1",
                sys_days(year(2031) / 5 / 17) + hours(9),
                JournalState::sent,
                "",
                false};
    }

    // An order the gateway holds, paid without the journal: the entry a dead process left is leave()'s.
    void pay(std::string orderNo, std::string_view cardNumber, std::string depositFlag = "0") {
        // The journal directory is one setting for all coordinators, so it is emptied for this
        // call only. The scope must live until the payment has returned; its destructor then puts
        // the fixture's directory back, where leave() writes.
        const test::JournalDirectoryScope off{std::filesystem::path()};
        VeltraneParams p = test::sandboxOrder(test::kSandboxTokenMerchant, std::move(orderNo));
        p.depositFlag = std::move(depositFlag);
        p.creditCard = cardNumber;
        p.expiration = "2912";
        // Uses a coordinator of its own without a delegate, so the outcome of this payment does
        // not land in log_ and a test's record count starts at zero.
        AppCoordinator().payWithTrxToken(p);
    }

    // An entry as a process that died in flight leaves it; the journal's file.
    std::filesystem::path leave(const JournalEntry& entry) const {
        internal::JournalFailure failure;
        const auto database = internal::JournalDatabase::open(directory(), &failure);
        auto hold = database ? database->write(entry, &failure) : std::nullopt;
        EXPECT_TRUE(hold) << failure.reason;
        return hold ? hold->file() : std::filesystem::path();
    }

    // An entry as the journal's earlier form left it: its file, and no lock.
    std::filesystem::path leaveEarlierForm(const JournalEntry& entry) const {
        // The counter is shared by all calls in the process, so no two files get the same name. It
        // is padded on the left to 32 characters, all of them hexadecimal digits: the first call
        // gives 31 times 'e' and then "1", the twelfth 30 times 'e' and "12".
        static int count = 0;
        std::string id = std::to_string(++count);
        id.insert(0, 32 - id.size(), 'e');
        const auto file = directory() / (id + ".entry");
        std::filesystem::create_directories(directory());
        std::ofstream(file, std::ios::binary) << internal::encodeJournalEntry(entry).value();
        return file;
    }

    // Gives null both for an index past the end and for a record that is not a RecoveredPayment,
    // so callers assert the pointer before they read through it.
    std::shared_ptr<RecoveredPayment> recovered(std::size_t index) const {
        return index < log_->records.size()
                   ? std::dynamic_pointer_cast<RecoveredPayment>(log_->records[index])
                   : nullptr;
    }

    // "none" means that the sandbox holds no such order, which no status code could say. The store
    // is the one entryFor() writes, so payments and entries must use the same merchant for this
    // lookup to find them.
    std::string ledgerStatus(std::string_view orderNo) const {
        const auto order = sandbox_.order("SANDBOX-USD", orderNo);
        return order ? order->status : "none";
    }

    // Members are destroyed in reverse, so the coordinator goes first, then the log, and the
    // transport scope last. Keep the coordinator after the two it works with.
    test::TransportScope transport_;
    std::shared_ptr<RecordLog> log_ = std::make_shared<RecordLog>();
    AppCoordinator coordinator_;
};

TEST_F(JournalRecovery, EachEntrysOrderIsSettledAsTheGatewayHasIt) {
    // A captured order (deposit flag "1") ends just like an authorized one: reversed, "07". For
    // the declined order "00" is only the query's own success; the order status "06" carries the
    // outcome. The order that was never sent has no status at all and comes back as "G10".
    const struct {
        const char* orderNo;
        std::string_view card;  // empty: the authorization never reached the gateway
        const char* depositFlag;
        const char* retcode;
        const char* orderstatus;
        const char* ledger;
    } cases[] = {
        {"R-authorized", card::kApprove, "0", "07", "09", "09"},
        {"R-captured", card::kApprove, "1", "07", "09", "09"},
        {"R-declined", card::kDecline, "0", "00", "06", "06"},
        {"R-never-sent", {}, "0", "G10", "", "none"},
    };
    std::map<std::string, std::filesystem::path> files;
    for (const auto& c : cases) {
        if (!c.card.empty()) pay(c.orderNo, c.card, c.depositFlag);
        // The entry is the same whether or not a payment was made, so recovery can learn the
        // difference only by asking the gateway.
        files[c.orderNo] = leave(entryFor(c.orderNo));
    }
    ASSERT_EQ(test::journalEntries(directory()).size(), std::size(cases));

    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), std::size(cases));
    // Records are looked up by order number, so the test does not depend on the sequence in which
    // recovery takes the entries. An order without a record yields a null pointer from operator[],
    // which the assertion in the loop below catches.
    std::map<std::string, std::shared_ptr<RecoveredPayment>> byOrder;
    for (std::size_t i = 0; i < log_->records.size(); ++i) {
        ASSERT_TRUE(recovered(i)) << "every record is a RecoveredPayment";
        byOrder[recovered(i)->entry.orderNo] = recovered(i);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderNo);
        const auto record = byOrder[c.orderNo];
        ASSERT_TRUE(record);
        EXPECT_EQ(record->retcode, c.retcode);
        EXPECT_EQ(record->orderstatus, c.orderstatus);
        EXPECT_EQ(record->entry, entryFor(c.orderNo)) << "the entry as it was written";
        EXPECT_EQ(record->file, files[c.orderNo]);
        EXPECT_EQ(ledgerStatus(c.orderNo), c.ledger);
    }
    // The two are R-authorized and R-captured. The declined order and the one never sent are
    // queried but must not be reversed.
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 2u);
    EXPECT_TRUE(test::journalSettled(directory())) << "every outcome was settled";
}

TEST_F(JournalRecovery, AnAuthorizationWhoseOutcomeIsUnknownKeepsItsEntryUntilRecoveryUndoesIt) {
    // The gateway authorized each of them; the app heard only that the outcome is unknown.
    const struct {
        const char* name;
        const char* e60;
        bool cancelled;  // the asynchronous form, cancelled while the gateway holds the order
        const char* retcode;
    } cases[] = {
        {"a timeout whose query timed out too", "delay:3000,querydelay:3000", false, "TO"},
        {"a timeout whose reversal was refused", "delay:3000,revfail", false, "TO"},
        {"a cancelled payment whose reversal was refused", "delay:3000,revfail", true, "TO"},
        {"the reply reset after the order was recorded", "lostreset", false, "04"},
        {"an empty 502 after the order was recorded", "lost502", false, "05"},
        {"a reply cut short after the order was recorded", "losttruncated", false, "04"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own order, U-1 to U-6, so the ledger check cannot be met by the order
        // of an earlier case. The journal is shared, which is why each case must end with it
        // settled: the next one expects exactly one entry.
        const std::string orderNo = "U-" + std::to_string(++number);
        VeltraneParams p = test::sandboxOrder(test::kSandboxTokenMerchant, orderNo);
        p.creditCard = card::kApprove;
        p.expiration = "2912";
        p.e60 = c.e60;
        log_->records.clear();
        if (c.cancelled) {
            const auto operation = coordinator_.payWithTrxTokenAsync(p);
            // Cancelling before the gateway holds the order would test a payment that was never
            // authorized. So the test waits for the order, cancels, and then waits again, since
            // the result of the asynchronous form arrives later.
            ASSERT_TRUE(headless::runUntil(
                [&] { return sandbox_.order(test::kSandboxTokenMerchant, orderNo).has_value(); },
                std::chrono::seconds(30)));
            operation.cancel();
            ASSERT_TRUE(headless::runUntil([&] { return !log_->records.empty(); }, std::chrono::seconds(30)));
        } else {
            coordinator_.payWithTrxToken(p);
        }
        ASSERT_EQ(log_->records.size(), 1u);
        EXPECT_EQ(log_->records[0]->retcode, c.retcode);
        EXPECT_EQ(ledgerStatus(orderNo), status::kAuthorized);
        const auto entries = test::journalEntries(directory());
        ASSERT_EQ(entries.size(), 1u) << "the entry stays";
        EXPECT_EQ(entries[0].orderNo, orderNo);
        // The app was given a result, yet the entry is not marked answered: a result that leaves
        // the outcome open must not count as an answer, or recovery would have no reason to undo
        // the authorization.
        EXPECT_EQ(entries[0].state, JournalState::sent);

        coordinator_.recoverPayments();
        // The log was not cleared after the payment, so record 0 is the payment's own result and
        // record 1 the recovery's.
        ASSERT_EQ(log_->records.size(), 2u);
        ASSERT_TRUE(recovered(1));
        EXPECT_EQ(recovered(1)->retcode, codes::kReversedAfterTimeout);
        EXPECT_FALSE(recovered(1)->approvedBefore);
        EXPECT_EQ(ledgerStatus(orderNo), status::kReversed);
        EXPECT_TRUE(test::journalSettled(directory()));
    }
}

TEST_F(JournalRecovery, AnApprovalTheAppMayHaveSeenIsNeverReversed) {
    // Attempts of one order as dead processes left them: one answered "00" (the app died in its
    // delegate), one sent to the challenge and never finished.
    pay("R-6", card::kApprove);
    JournalEntry answered = entryFor("R-6");
    answered.state = JournalState::answered;
    answered.retcode = "00";
    JournalEntry challenge = entryFor("R-6");
    challenge.redirected = true;
    leave(challenge);
    leave(answered);

    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(recovered(i));
        EXPECT_EQ(recovered(i)->retcode, "00");
        EXPECT_EQ(recovered(i)->orderstatus, status::kAuthorized);
        EXPECT_TRUE(recovered(i)->approvedBefore) << "the same sale again, marked so";
    }
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    EXPECT_EQ(ledgerStatus("R-6"), status::kAuthorized);
    EXPECT_TRUE(test::journalEntries(directory()).empty());
    const auto kept = test::approvals(directory());
    ASSERT_EQ(kept.size(), 1u) << "the order's approval outlives its attempts";
    EXPECT_EQ(kept[0].orderNo, "R-6");

    // A later attempt of an order settled as approved finds its marker: never reversed either.
    pay("R-7", card::kApprove);
    JournalEntry approved = entryFor("R-7");
    approved.state = JournalState::answered;
    approved.retcode = "00";
    auto hold = test::journalDatabase(directory())->write(approved, nullptr);
    ASSERT_TRUE(hold);
    const auto approval = hold->becomeApproval(approved);
    ASSERT_TRUE(approval) << approval.message();
    leave(entryFor("R-7"));
    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), 3u);
    EXPECT_TRUE(recovered(2)->approvedBefore);
    EXPECT_EQ(ledgerStatus("R-7"), status::kAuthorized);
    EXPECT_TRUE(test::journalSettled(directory()));
}

// The app was told "00" for order X; a later attempt of X times out (the gateway refuses the number,
// and its answer is lost). Neither the attempt's own timeout recovery nor a recovery after an
// earlier one reverses X.
TEST_F(JournalRecovery, AnApprovalOutlivesRecoveriesAndStopsATimeoutsOwnReversal) {
    VeltraneParams first = test::sandboxOrder(test::kSandboxTokenMerchant, "R-9");
    first.creditCard = card::kApprove;
    first.expiration = "2912";
    coordinator_.payWithTrxToken(first);
    ASSERT_EQ(log_->records.size(), 1u);
    ASSERT_EQ(log_->records[0]->retcode, "00");
    coordinator_.recoverPayments();
    EXPECT_EQ(test::approvals(directory()).size(), 1u) << "a recovery keeps the approval";

    {
        const test::TransportScope quick(
            http::Timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(600)});
        VeltraneParams again = first;
        again.e60 = "delay:1500";
        coordinator_.payWithTrxToken(again);
    }
    ASSERT_EQ(log_->records.size(), 2u);
    EXPECT_EQ(log_->records[1]->retcode, codes::kTimedOut) << "not reversed: the outcome stays unknown";
    EXPECT_TRUE(console_.contains("order approved before, not reversed")) << console_.text();
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    EXPECT_EQ(ledgerStatus("R-9"), status::kAuthorized);

    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), 3u);
    ASSERT_TRUE(recovered(2));
    EXPECT_TRUE(recovered(2)->approvedBefore);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    EXPECT_EQ(ledgerStatus("R-9"), status::kAuthorized);
    EXPECT_TRUE(test::journalSettled(directory()));
}

// Non-blocking authorizations whose replies all time out: each recovers on the exchange engine (its
// order queried and reversed), none waits for a thread, and none stays authorized.
TEST_F(JournalRecovery, TimedOutNonBlockingAuthorizationsAllRecover) {
    constexpr std::size_t kPayments = 40;
    const test::TransportScope quick(
        http::Timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(600)});
    std::vector<std::shared_ptr<VeltraneReturnArgs>> records(kPayments);
    for (std::size_t i = 0; i < kPayments; ++i) {
        VeltraneParams payment =
            test::sandboxPayment("R-T" + std::to_string(i), card::kApprove, test::kSandboxTokenMerchant);
        payment.e60 = "delay:1200";
        authAsync(payment, [&records, i](std::shared_ptr<VeltraneReturnArgs> record) {
            records[i] = std::move(record);
        });
    }
    ASSERT_TRUE(headless::runUntil(
        [&] { return std::ranges::all_of(records, [](const auto& record) { return record != nullptr; }); },
        std::chrono::seconds(60)));
    for (std::size_t i = 0; i < kPayments; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->retcode, codes::kReversedAfterTimeout);
        EXPECT_EQ(ledgerStatus("R-T" + std::to_string(i)), status::kReversed);
    }
    EXPECT_TRUE(test::noEntryLeft(directory()));
}

TEST_F(JournalRecovery, TheNonBlockingFormDeliversTheSameRecordsOnTheMainThread) {
    for (const auto* orderNo : {"R-A1", "R-A2", "R-A3"}) {
        pay(orderNo, card::kApprove);
        leave(entryFor(orderNo));
    }
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    class OnThread : public ProcessResultDelegate {
    public:
        OnThread(RecordLog& log, std::vector<std::thread::id>& threads) : log_(log), threads_(threads) {}
        void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
            threads_.push_back(std::this_thread::get_id());
            log_.getProcessResult(std::move(result));
        }

    private:
        RecordLog& log_;
        std::vector<std::thread::id>& threads_;
    };
    coordinator_.delegate = std::make_shared<OnThread>(*log_, threads);
    const AsyncOperation recovery = coordinator_.recoverPaymentsAsync();
    ASSERT_TRUE(headless::runUntil([&] { return recovery.isDelivered(); }, std::chrono::seconds(30)));
    ASSERT_EQ(log_->records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log_->records[i]->retcode, "07");
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, mainThread));
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, ACancelledRecoveryLeavesWhatItDidNotHandOverForTheNext) {
    constexpr int kOrders = 20;
    for (int i = 0; i < kOrders; ++i) {
        pay("R-C" + std::to_string(i), card::kApprove);
        leave(entryFor("R-C" + std::to_string(i)));
    }
    const AsyncOperation recovery = coordinator_.recoverPaymentsAsync();
    recovery.cancel();
    ASSERT_TRUE(headless::runUntil([&] { return recovery.isDelivered(); }, std::chrono::seconds(30)));
    const std::size_t handed = log_->records.size();
    EXPECT_GE(test::journalEntries(directory()).size(), static_cast<std::size_t>(kOrders) - handed)
        << "an entry goes only with its record handed over";
    coordinator_.recoverPayments();
    std::map<std::string, int> reversed;
    for (const auto& record : log_->records) {
        const auto recoveredRecord = std::dynamic_pointer_cast<RecoveredPayment>(record);
        ASSERT_TRUE(recoveredRecord);
        if (record->retcode == "07") ++reversed[recoveredRecord->entry.orderNo];
    }
    EXPECT_EQ(reversed.size(), static_cast<std::size_t>(kOrders));
    for (const auto& [orderNo, times] : reversed) EXPECT_EQ(times, 1) << orderNo;
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, AnEntryStaysWhileTheGatewayCannotBeAsked) {
    pay("R-1", card::kApprove);
    leave(entryFor("R-1"));
    sandbox_.stop();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log_->records.clear();
        coordinator_.recoverPayments();
        ASSERT_EQ(log_->records.size(), 1u);
        EXPECT_EQ(log_->records[0]->retcode, codes::kTransportFailed);
        EXPECT_EQ(test::journalEntries(directory()).size(), 1u);
    }
}

TEST_F(JournalRecovery, ARefusedReversalLeavesTheEntryForTheNextRecovery) {
    pay("R-2", card::kApprove);
    leave(entryFor("R-2"));
    {
        // The braces limit the refusing client to the first recovery. When the scope ends the
        // former factory is back, and the second recovery can reverse the order.
        const ClientFactoryScope refusing([] { return std::make_unique<RefusingReversals>(); });
        coordinator_.recoverPayments();
    }
    ASSERT_EQ(log_->records.size(), 1u);
    EXPECT_EQ(log_->records[0]->retcode, "00") << "the query's record: still authorized";
    EXPECT_EQ(log_->records[0]->orderstatus, status::kAuthorized);
    EXPECT_EQ(ledgerStatus("R-2"), status::kAuthorized);
    EXPECT_EQ(test::journalEntries(directory()).size(), 1u);

    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), 2u);
    EXPECT_EQ(log_->records[1]->retcode, "07");
    EXPECT_EQ(ledgerStatus("R-2"), status::kReversed);
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, AnEntryTruncatedAtAnyByteIsReportedKeptAndNeverQueried) {
    pay("R-3", card::kApprove);
    const auto file = leaveEarlierForm(entryFor("R-3"));
    const std::string whole = test::journalFiles(directory()).at(file.filename().string());
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, length);
        log_->records.clear();
        coordinator_.recoverPayments();
        ASSERT_EQ(log_->records.size(), 1u);
        ASSERT_TRUE(recovered(0));
        EXPECT_EQ(recovered(0)->retcode, codes::kJournalEntryDamaged);
        EXPECT_EQ(recovered(0)->entry, JournalEntry{});
        EXPECT_EQ(recovered(0)->file, file);
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(
        console_.contains("journal file cannot be read, left in place: " + file.string() + " (not JSON"))
        << console_.text();
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_EQ(ledgerStatus("R-3"), status::kAuthorized);
}

TEST_F(JournalRecovery, AFileOfAnUnexpectedNameIsReportedAndKept) {
    pay("R-5", card::kApprove);
    const auto database = leave(entryFor("R-5"));
    // A copy kept "just in case" and a renamed entry: neither is the journal's, both are reported.
    const auto copy = directory() / (database.filename().string() + ".bak");
    const auto renamed = directory() / "R-5.entry";
    std::filesystem::copy_file(database, copy);
    std::ofstream(renamed) << "{}";
    test::journalDatabase(directory())->pruneApprovals(std::chrono::sys_seconds::max());
    {
        // Its own attempt is in flight meanwhile: only the two files are reported.
        const auto hold = test::journalDatabase(directory())->write(entryFor("R-5"), nullptr);
        coordinator_.recoverPayments();
    }
    ASSERT_EQ(log_->records.size(), 2u);
    std::set<std::filesystem::path> reported;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(recovered(i));
        EXPECT_EQ(recovered(i)->retcode, codes::kJournalEntryDamaged);
        EXPECT_EQ(recovered(i)->entry, JournalEntry{});
        reported.insert(recovered(i)->file);
        EXPECT_TRUE(std::filesystem::exists(recovered(i)->file));
        EXPECT_TRUE(console_.contains("journal file cannot be read, left in place: " +
                                      recovered(i)->file.string() + " (journal file of an unexpected name)"));
    }
    EXPECT_EQ(reported, (std::set<std::filesystem::path>{renamed, copy}));
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_EQ(ledgerStatus("R-5"), status::kAuthorized);
}

TEST_F(JournalRecovery, AnEntryHeldByAPaymentInFlightIsLeftToIt) {
    VeltraneParams request;
    request.storeID = "SANDBOX-USD";
    request.orderNo = "R-4";
    // begin() writes the entry and keeps it held for as long as inFlight lives, as a payment does
    // while it waits for its reply.
    auto inFlight = internal::PaymentInFlight::begin(request);
    ASSERT_FALSE(inFlight.refusal());

    coordinator_.recoverPayments();
    EXPECT_TRUE(log_->records.empty());
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_TRUE(console_.contains("journal entry in use elsewhere, not recovered now:")) << console_.text();
    EXPECT_EQ(test::journalEntries(directory()).size(), 1u);

    auto declined = std::make_shared<VeltraneReturnArgs>();
    declined->retcode = sandbox::code::kCardDeclined;
    // Delivering a final result settles the entry from the payment's side, so nothing is left for
    // a later recovery.
    inFlight.deliver(declined, [] {});
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, AnOrderWithAnAttemptInFlightIsLeftUntilThatAttemptEnds) {
    // An attempt left by a dead process, and another of the same order still running here.
    pay("R-8", card::kApprove);
    leave(entryFor("R-8"));
    VeltraneParams request = test::sandboxOrder(test::kSandboxTokenMerchant, "R-8");
    auto inFlight = internal::PaymentInFlight::begin(request);
    ASSERT_FALSE(inFlight.refusal());

    coordinator_.recoverPayments();
    // Nobody holds the left entry, but it shares its order with the running attempt. Reversing it
    // now could undo an approval that the attempt is about to receive, so both entries stay and no
    // query is sent.
    EXPECT_TRUE(log_->records.empty());
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u) << "that attempt may yet be approved";
    EXPECT_EQ(test::journalEntries(directory()).size(), 2u);

    // It was: the app has "00", and the left attempt's recovery must not undo it.
    auto approved = std::make_shared<VeltraneReturnArgs>();
    approved->retcode = "00";
    inFlight.deliver(approved, [] {});
    coordinator_.recoverPayments();
    // One record for the left attempt only: the delivered payment is already answered, but its
    // approval still protects the order, which is why approvedBefore is set and no reversal goes
    // out.
    ASSERT_EQ(log_->records.size(), 1u);
    ASSERT_TRUE(recovered(0));
    EXPECT_TRUE(recovered(0)->approvedBefore);
    EXPECT_EQ(ledgerStatus("R-8"), status::kAuthorized);
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 0u);
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, WithoutADelegateEntriesAreStillSettled) {
    pay("R-5", card::kApprove);
    leave(entryFor("R-5"));
    AppCoordinator().recoverPayments();
    EXPECT_EQ(ledgerStatus("R-5"), status::kReversed);
    EXPECT_TRUE(test::journalSettled(directory()));
}

TEST_F(JournalRecovery, AnEmptyOrMissingJournalDeliversNothing) {
    coordinator_.recoverPayments();
    // The scopes nest: recovery runs first on an empty directory, then on one that does not exist,
    // then with the journal switched off. The last check makes sure that looking for entries does
    // not create the missing directory.
    const test::JournalDirectoryScope missing(journal_.path() / "never-made");
    coordinator_.recoverPayments();
    const test::JournalDirectoryScope off{std::filesystem::path()};
    coordinator_.recoverPayments();
    EXPECT_TRUE(log_->records.empty());
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_FALSE(std::filesystem::exists(journal_.path() / "never-made"));
}

}  // namespace
}  // namespace veltrane
