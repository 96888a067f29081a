// AppCoordinator::recoverPayments against the sandbox gateway: each journal entry's order queried,
// reversed when authorized, one record each to the delegate; damaged entries reported and kept.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JournalSupport.h"
#include "journal/PaymentJournal.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

namespace card = sandbox::card;
namespace status = sandbox::status;
using sandbox::RequestKind;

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
    std::shared_ptr<VeltraneReturnArgs> authRev(VeltraneParams& /*veltraneParams*/) override {
        auto refused = std::make_shared<VeltraneReturnArgs>();
        refused->retcode = sandbox::code::kReversalRefused;
        return refused;
    }
};

class JournalRecovery : public test::SandboxJournalTest {
protected:
    JournalRecovery() { coordinator_.delegate = log_; }
    ~JournalRecovery() override { test::expectCardDataMasked(console_, {std::string(card::kApprove)}); }

    const std::filesystem::path& directory() const { return journal_.path(); }

    static JournalEntry entryFor(std::string orderNo) {
        using namespace std::chrono;
        return {
            "SANDBOX-USD", std::move(orderNo), "1500", "USD", "1", sys_days(year(2031) / 5 / 17) + hours(9)};
    }

    // A payment whose outcome was delivered: the journal has nothing of it afterwards.
    void pay(std::string orderNo, std::string_view cardNumber, std::string depositFlag = "0") {
        VeltraneParams p = test::sandboxOrder(test::kSandboxTokenMerchant, std::move(orderNo));
        p.depositFlag = std::move(depositFlag);
        p.creditCard = cardNumber;
        p.expiration = "2912";
        AppCoordinator().payWithTrxToken(p);
    }

    // An entry as a process that died in flight leaves it; its file.
    std::filesystem::path leave(const JournalEntry& entry) const {
        std::string error;
        auto hold = internal::Journal(directory()).write(entry, &error);
        EXPECT_TRUE(hold) << error;
        return hold ? hold->file() : std::filesystem::path();
    }

    std::shared_ptr<RecoveredPayment> recovered(std::size_t index) const {
        return index < log_->records.size()
                   ? std::dynamic_pointer_cast<RecoveredPayment>(log_->records[index])
                   : nullptr;
    }

    std::string ledgerStatus(std::string_view orderNo) const {
        const auto order = sandbox_.order("SANDBOX-USD", orderNo);
        return order ? order->status : "none";
    }

    test::TransportScope transport_;
    std::shared_ptr<RecordLog> log_ = std::make_shared<RecordLog>();
    AppCoordinator coordinator_;
};

TEST_F(JournalRecovery, EachEntrysOrderIsSettledAsTheGatewayHasIt) {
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
        files[c.orderNo] = leave(entryFor(c.orderNo));
    }
    ASSERT_EQ(test::journalEntries(directory()).size(), std::size(cases));

    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), std::size(cases));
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
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Reversal), 2u);
    EXPECT_TRUE(test::journalFiles(directory()).empty()) << "every outcome was settled";
}

TEST_F(JournalRecovery, AnEntryStaysWhileTheGatewayCannotBeAsked) {
    pay("R-1", card::kApprove);
    const auto file = leave(entryFor("R-1"));
    sandbox_.stop();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log_->records.clear();
        coordinator_.recoverPayments();
        ASSERT_EQ(log_->records.size(), 1u);
        EXPECT_EQ(log_->records[0]->retcode, codes::kTransportFailed);
        EXPECT_TRUE(std::filesystem::exists(file));
    }
}

TEST_F(JournalRecovery, ARefusedReversalLeavesTheEntryForTheNextRecovery) {
    pay("R-2", card::kApprove);
    leave(entryFor("R-2"));
    {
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
    EXPECT_TRUE(test::journalFiles(directory()).empty());
}

TEST_F(JournalRecovery, AnEntryTruncatedAtAnyByteIsReportedKeptAndNeverQueried) {
    pay("R-3", card::kApprove);
    const auto file = leave(entryFor("R-3"));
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
    EXPECT_TRUE(console_.contains("journal entry damaged, left in place: " + file.string() + " (not JSON"))
        << console_.text();
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_EQ(ledgerStatus("R-3"), status::kAuthorized);
}

TEST_F(JournalRecovery, AFileOfAnUnexpectedNameIsReportedAndKept) {
    pay("R-5", card::kApprove);
    const auto entry = leave(entryFor("R-5"));
    // A copy kept "just in case" and a renamed entry: neither is the journal's, both are reported.
    const auto copy = directory() / (entry.filename().string() + ".bak");
    const auto renamed = directory() / "R-5.entry";
    std::filesystem::copy_file(entry, copy);
    std::filesystem::rename(entry, renamed);
    coordinator_.recoverPayments();
    ASSERT_EQ(log_->records.size(), 2u);
    std::set<std::filesystem::path> reported;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(recovered(i));
        EXPECT_EQ(recovered(i)->retcode, codes::kJournalEntryDamaged);
        EXPECT_EQ(recovered(i)->entry, JournalEntry{});
        reported.insert(recovered(i)->file);
        EXPECT_TRUE(std::filesystem::exists(recovered(i)->file));
        EXPECT_TRUE(console_.contains("journal file of an unexpected name, left in place: " +
                                      recovered(i)->file.string()));
    }
    EXPECT_EQ(reported, (std::set<std::filesystem::path>{renamed, copy}));
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_EQ(ledgerStatus("R-5"), status::kAuthorized);
}

TEST_F(JournalRecovery, AnEntryHeldByAPaymentInFlightIsLeftToIt) {
    VeltraneParams request;
    request.storeID = "SANDBOX-USD";
    request.orderNo = "R-4";
    auto inFlight = internal::PaymentInFlight::begin(request);
    ASSERT_FALSE(inFlight.refusal());

    coordinator_.recoverPayments();
    EXPECT_TRUE(log_->records.empty());
    EXPECT_EQ(sandbox_.requestCount(RequestKind::Query), 0u);
    EXPECT_TRUE(console_.contains("journal entry in use elsewhere, not recovered now:")) << console_.text();
    EXPECT_EQ(test::journalEntries(directory()).size(), 1u);

    inFlight.settle();
    EXPECT_TRUE(test::journalFiles(directory()).empty());
}

TEST_F(JournalRecovery, WithoutADelegateEntriesAreStillSettled) {
    pay("R-5", card::kApprove);
    leave(entryFor("R-5"));
    AppCoordinator().recoverPayments();
    EXPECT_EQ(ledgerStatus("R-5"), status::kReversed);
    EXPECT_TRUE(test::journalFiles(directory()).empty());
}

TEST_F(JournalRecovery, AnEmptyOrMissingJournalDeliversNothing) {
    coordinator_.recoverPayments();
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
