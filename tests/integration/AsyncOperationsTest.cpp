// The non-blocking operations against the sandbox gateway: the same records and console lines as
// the blocking ones, delivered once on the main thread, and cancels recovered like timeouts.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "JournalSupport.h"
#include "SandboxApp.h"
#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace card = sandbox::card;
namespace status = sandbox::status;
using Record = std::shared_ptr<VeltraneReturnArgs>;
using sandbox::RequestKind;

using test::kSandboxMerchant;
using test::kSandboxTokenMerchant;
using test::sandboxPayment;

// Every completion of one operation, as the main thread saw it.
struct Deliveries {
    // One entry per completion call, in step with threads: records[i] arrived on threads[i]. A
    // second, unwanted delivery therefore shows up as a second entry instead of overwriting the
    // first.
    std::vector<Record> records;
    std::vector<std::thread::id> threads;

    // The returned function captures this object's address, so a Deliveries must stay alive and
    // must not move until its operation has delivered.
    ResultCompletion completion() {
        return [this](Record record) {
            records.push_back(std::move(record));
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Drives the main thread until the first completion, then a while longer for a second one.
    Record await() {
        // The result of the wait is not checked here: when 30 s pass without a record, the size
        // check below fails and the caller gets null.
        headless::runUntil([this] { return !records.empty(); }, 30s);
        headless::runUntil([] { return false; }, 100ms);
        EXPECT_EQ(records.size(), 1u) << "delivered exactly once";
        for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id()) << "on the main thread";
        // Null when nothing came, which is why callers assert the record before they read it.
        return records.empty() ? nullptr : records.front();
    }
};

// A record's fields, with the values the sandbox draws at random shown only as set.
std::string describe(const VeltraneReturnArgs& r) {
    // Only emptiness survives: a drawn "483920" becomes "<drawn>" while an empty value stays
    // empty, so two records still differ when just one of them has the value.
    const auto drawn = [](const std::string& value) { return value.empty() ? "" : "<drawn>"; };
    std::string text = "retcode=" + r.retcode + " resultCode=" + r.resultCode + " MaskPan=" + r.MaskPan +
                       " Expiry=" + r.Expiry + " trxToken=" + drawn(r.trxToken) +
                       " checktoken=" + drawn(r.checktoken) + " redirect=" + drawn(r.redirectUrl) +
                       " orderstatus=" + r.orderstatus + " authCode=" + drawn(r.authCode) +
                       " authRRN=" + drawn(r.authRRN) + " approveamount=" + r.approveamount +
                       " depositamount=" + r.depositamount + " orderdate=" + r.orderdate +
                       " payWay=" + r.payWay + " transportError=" + r.transportError;
    return text;
}

// One sandbox and its configuration: a fresh ledger, so that each form pays the same order.
struct Gateway {
    // The members are initialized before this body runs, so the main bundle already points at
    // app.path() when the configuration is written there. Clients are made after the Gateway so
    // that they can find it.
    Gateway() { sandbox.writeConfiguration(app.path()); }
    sandbox::Sandbox sandbox;
    test::TempDir app;
    // Must follow app, whose path it takes; being destroyed in reverse order, the scope also ends
    // before the directory object goes.
    test::MainBundleScope bundle{app.path()};

    // The SDK's lines, with this sandbox's address and the reply values drawn at random neutral.
    std::vector<std::string> linesOf(const test::ConsoleCapture& console) const {
        // Turns "R03=123456" into "R03=<drawn>": the name is kept, so a line that lacks the field
        // still compares as different.
        static const std::regex drawn(R"(\b(R03|R04)=[0-9]+)");
        std::vector<std::string> lines;
        for (auto line : console.lines()) {
            // The gateway's own lines share the console with the SDK's; only the SDK's are to be
            // compared.
            if (line.starts_with("sandbox")) continue;
            for (const auto* url : {&sandbox.verifyReqURL(), &sandbox.otherReqURL()}) {
                // Cuts the URL before its last slash, leaving the part that differs from one
                // sandbox to the next and keeping the endpoint's name in the compared line.
                const std::string base = url->substr(0, url->rfind('/'));
                // Searches from the start after each replacement. It ends because "<gateway>"
                // cannot contain the base that was just removed.
                for (auto at = line.find(base); at != std::string::npos; at = line.find(base))
                    line.replace(at, base.size(), "<gateway>");
            }
            lines.push_back(std::regex_replace(line, drawn, "$1=<drawn>"));
        }
        return lines;
    }
};

class AsyncOperationsTest : public ::testing::Test {
protected:
    AsyncOperationsTest() { headless::install(); }
    // Runs after each test's body while console_ still exists, so everything that capture holds is
    // checked for the approving card in clear.
    ~AsyncOperationsTest() override { test::expectCardDataMasked(console_, {std::string(card::kApprove)}); }

    test::ConsoleCapture console_;
    test::TempDir journal_;
    // Takes the path of journal_, so it has to be declared after it; each test thereby gets a
    // journal directory of its own.
    test::JournalDirectoryScope journalScope_{journal_.path()};
};

using Blocking = Record (Veltrane::*)(VeltraneParams&);
using NonBlocking = AsyncOperation (*)(VeltraneParams, ResultCompletion, std::unique_ptr<Veltrane>);

// Runs each row twice, first through the member function and then through the free function, and
// compares the two records and the two sets of console lines with each other as well as the
// retcode with the table.
TEST_F(AsyncOperationsTest, SameRecordsAndConsoleLinesAsTheBlockingForms) {
    const test::TransportScope transport;  // idle 1 s: "delay:3000" times out
    const struct {
        const char* name;
        Blocking blocking;
        NonBlocking nonBlocking;
        VeltraneParams request;
        // Copied into the request as an instruction to the sandbox. With "delay:3000" the reply
        // comes 2 s after the 1 s idle limit has passed.
        const char* e60 = "";
        bool authorizedFirst = false;  // the order is authorized before the operation
        // Both forms must give this code. The same delay ends differently by card: the approving
        // one has an authorization to reverse, the declined one has none and stays a timeout.
        std::string_view retcode;
    } cases[] = {
        {"approve", &Veltrane::auth, &authAsync, sandboxPayment("AS-approve", card::kApprove), "", false,
         "00"},
        {"decline", &Veltrane::auth, &authAsync, sandboxPayment("AS-decline", card::kDecline), "", false,
         "G51"},
        {"challenge", &Veltrane::auth, &authAsync, sandboxPayment("AS-challenge", card::kChallenge), "",
         false, "00"},
        {"timeout, reversed", &Veltrane::auth, &authAsync, sandboxPayment("AS-reversed", card::kApprove),
         "delay:3000", false, codes::kReversedAfterTimeout},
        {"timeout, not authorized", &Veltrane::auth, &authAsync,
         sandboxPayment("AS-declined", card::kDecline), "delay:3000", false, codes::kTimedOut},
        {"no retCode", &Veltrane::auth, &authAsync, sandboxPayment("AS-noretcode", card::kNoRetCode), "",
         false, codes::kNoUsableAnswer},
        {"query", &Veltrane::query, &queryAsync, sandboxPayment("AS-query", card::kApprove), "", true, "00"},
        {"reversal", &Veltrane::authRev, &authRevAsync, sandboxPayment("AS-reversal", card::kApprove), "",
         true, "00"},
        {"token payment without a token", &Veltrane::payWithTrxToken, &payWithTrxTokenAsync,
         sandboxPayment("AS-notoken", card::kApprove), "", false, codes::kNoTrxToken},
        {"token payment", &Veltrane::payWithTrxToken, &payWithTrxTokenAsync,
         sandboxPayment("AS-token", "", kSandboxTokenMerchant), "", false, "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string forms[2];
        std::vector<std::string> lines[2];
        // The loop variable is also the index of the results: forms[0] and lines[0] are the
        // blocking form's, forms[1] and lines[1] the non-blocking one's.
        for (int async = 0; async < 2; ++async) {
            Gateway gateway;
            // A copy for each pass, since the setup below changes it and the blocking form takes
            // it by reference; the second pass must start from the same request as the first.
            VeltraneParams request = c.request;
            request.e60 = c.e60;
            // The token cannot stand in the table: each pass has a new gateway, so it has to be
            // obtained from that one first.
            if (std::string_view(c.name) == "token payment") {
                // A token from an earlier payment at the same gateway.
                VeltraneParams first =
                    sandboxPayment("AS-token-first", card::kApprove, kSandboxTokenMerchant);
                first.trxTokenFlag = "1";
                request.trxToken = Veltrane().auth(first)->trxToken;
                ASSERT_FALSE(request.trxToken.empty());
            }
            if (c.authorizedFirst) {
                // The authorization works on its own copy, because auth takes a reference; the
                // request under test changes only in its transType, "7" for the query and "9" for
                // the reversal.
                VeltraneParams first = request;
                ASSERT_EQ(Veltrane().auth(first)->retcode, codes::kSuccess);
                request.transType = c.blocking == &Veltrane::query ? "7" : "9";
            }
            // Made after the setup payments, so that their lines do not enter the comparison.
            const test::ConsoleCapture console(console::Level::info);
            Record record;
            if (async == 0) {
                record = (Veltrane().*c.blocking)(request);
            } else {
                // Lives until await() has returned, as the completion writes into it.
                Deliveries deliveries;
                const VeltraneParams before = request;
                c.nonBlocking(request, deliveries.completion(), nullptr);
                record = deliveries.await();
                ASSERT_TRUE(record);
                EXPECT_EQ(request.transType, before.transType) << "the caller's request is not written";
            }
            EXPECT_EQ(record->retcode, c.retcode);
            forms[async] = describe(*record);
            lines[async] = gateway.linesOf(console);
            // The reply's token must be masked in the console just as the card number is.
            test::expectCardDataMasked(console, {std::string(card::kApprove), record->trxToken});
        }
        EXPECT_EQ(forms[1], forms[0]);
        EXPECT_EQ(lines[1], lines[0]);
    }
}

// Cancels race the reply of an authorization that the sandbox holds for a second. Whatever the
// timing, the completion comes once, and the ledger agrees with what it says.
TEST_F(AsyncOperationsTest, ACancelRacingTheReplyIsDeliveredOnceAndLeavesNothingAuthorized) {
    // Both limits are far above the 1 s that the gateway holds the reply, so a timeout or reversal
    // here comes from the cancel and not from the transport's own limit.
    const test::TransportScope transport({10s, 20s});
    Gateway gateway;
    const auto never = std::optional<std::chrono::milliseconds>();
    const struct {
        const char* name;
        // Empty means that the operation is not cancelled at all.
        std::optional<std::chrono::milliseconds> cancelAfter;
        // A set, because the cancel and the reply race: each listed code is a correct end,
        // provided that the ledger agrees with it below.
        std::set<std::string> outcomes;
    } cases[] = {
        {"at once, before the request may have left", 0ms, {"TO", "07"}},
        // A busy machine may not have sent the request by then: nothing authorized, "TO".
        {"while the gateway holds the reply", 300ms, {"TO", "07"}},
        {"as the reply comes", 1000ms, {"00", "07"}},
        {"just after the reply", 1050ms, {"00", "07"}},
        // A busy machine may still be waiting for the reply then.
        {"well after the reply", 2500ms, {"00", "07"}},
        {"never", never, {"00"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One gateway serves all the rows, so each needs its own order number: "AR-1", "AR-2" and
        // so on.
        VeltraneParams request = sandboxPayment("AR-" + std::to_string(++n), card::kApprove);
        request.e60 = "delay:1000";
        // The count runs on over the rows; only the difference from here belongs to this one.
        const auto reversalsBefore = gateway.sandbox.requestCount(RequestKind::Reversal);
        Deliveries deliveries;
        const AsyncOperation operation = authAsync(request, deliveries.completion());
        // Holds however fast the exchange is: completions run on the main thread, which is this
        // one and has not been driven yet.
        EXPECT_FALSE(operation.isDelivered()) << "returns before the exchange";
        if (c.cancelAfter) {
            // Sleeping keeps the main thread from taking deliveries. Even at 2500 ms, some 1.5 s
            // after the reply is due, the cancel meets an operation whose completion has not run.
            std::this_thread::sleep_for(*c.cancelAfter);
            operation.cancel();
        }
        const Record record = deliveries.await();
        ASSERT_TRUE(record);
        EXPECT_TRUE(operation.isDelivered());
        EXPECT_TRUE(c.outcomes.contains(record->retcode)) << record->retcode;

        const auto order = gateway.sandbox.order(kSandboxMerchant, request.orderNo);
        const std::string ledger = order ? order->status : "<none>";
        const auto reversals = gateway.sandbox.requestCount(RequestKind::Reversal) - reversalsBefore;
        if (record->retcode == codes::kSuccess) {
            EXPECT_EQ(ledger, status::kAuthorized);
            // A success that had also sent a reversal would tell the app it was paid for an order
            // being undone.
            EXPECT_EQ(reversals, 0u);
        } else if (record->retcode == codes::kReversedAfterTimeout) {
            EXPECT_EQ(ledger, status::kReversed);
            // Exactly one: the cancel must not lead to repeated reversals of the same order.
            EXPECT_EQ(reversals, 1u);
        } else {
            EXPECT_NE(ledger, status::kAuthorized) << "a cancelled payment stays authorized";
            EXPECT_NE(ledger, status::kCaptured);
        }
    }
}

TEST_F(AsyncOperationsTest, OtherCancelledOperationsGiveTimeoutOrTheirLocalCode) {
    // The limits exceed the 5 s delays in the table, so kTimedOut can only be the effect of the
    // cancel.
    const test::TransportScope transport({10s, 20s});
    Gateway gateway;
    // The order that the query and the reversal refer to; each row copies this request and changes
    // its type, instruction and token.
    VeltraneParams authorized = sandboxPayment("AC-1", card::kApprove);
    ASSERT_EQ(Veltrane().auth(authorized)->retcode, codes::kSuccess);

    const struct {
        const char* name;
        NonBlocking operation;
        const char* transType;
        const char* e60;
        const char* trxToken;
        std::string_view retcode;
    } cases[] = {
        {"query", &queryAsync, "7", "querydelay:5000", "", codes::kTimedOut},
        {"reversal", &authRevAsync, "9", "reversaldelay:5000", "", codes::kTimedOut},
        {"token payment refused locally", &payWithTrxTokenAsync, "1", "", "", codes::kNoTrxToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VeltraneParams request = authorized;
        request.transType = c.transType;
        request.e60 = c.e60;
        request.trxToken = c.trxToken;
        Deliveries deliveries;
        const AsyncOperation operation = c.operation(request, deliveries.completion(), nullptr);
        // Leaves time for the request to go out, yet cancels about 4.8 s before the gateway would
        // answer. The row without a token needs no answer, and its local code must survive the
        // cancel.
        std::this_thread::sleep_for(200ms);
        operation.cancel();
        const Record record = deliveries.await();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->retcode, c.retcode);
    }
}

TEST_F(AsyncOperationsTest, ManyAtOnceEachDeliverTheirOwnRecordOnce) {
    const test::TransportScope transport({10s, 20s});
    Gateway gateway;
    constexpr int kPayments = 20;  // more than the SDK's threads: some wait their turn
    // Sized once and never grown: the completions hold the addresses of the elements, which a
    // reallocation would leave dangling.
    std::vector<Deliveries> deliveries(kPayments);
    for (int i = 0; i < kPayments; ++i) {
        VeltraneParams request =
            sandboxPayment("AM-" + std::to_string(i), i % 2 ? card::kApprove : card::kDecline);
        // Amount, order number and card all follow from i, so a mixed-up record or order is
        // noticed: i = 3 is "AM-3", approved, for 400.
        request.amount = std::to_string(100 * (i + 1));
        // The returned operation is dropped at once; that must not cancel the payment, since a
        // record is expected for each one.
        authAsync(request, deliveries[i].completion());
    }
    // One common wait for the whole batch. Its result is ignored, as the loop below names the
    // payment whose record is missing.
    headless::runUntil(
        [&] {
            return std::all_of(deliveries.begin(), deliveries.end(),
                               [](const Deliveries& d) { return !d.records.empty(); });
        },
        60s);
    for (int i = 0; i < kPayments; ++i) {
        SCOPED_TRACE(i);
        // The record is normally there already, so this mainly spends 100 ms per payment looking
        // for a second delivery.
        const Record record = deliveries[i].await();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->retcode, i % 2 ? "00" : "G51");
        const auto order = gateway.sandbox.order(kSandboxMerchant, "AM-" + std::to_string(i));
        ASSERT_TRUE(order);
        // Declined orders are in the ledger too, so the amount is checked for both kinds.
        EXPECT_EQ(order->amount, std::to_string(100 * (i + 1)));
    }
}

// Keeps every record it is handed, with the thread it came on.
class ResultLog : public ProcessResultDelegate {
public:
    void getProcessResult(Record result) override {
        results.push_back(std::move(result));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<Record> results;
    std::vector<std::thread::id> threads;
};

using CoordinatorBlocking = void (AppCoordinator::*)(VeltraneParams&);
using CoordinatorNonBlocking = AsyncOperation (AppCoordinator::*)(VeltraneParams);

// The coordinator's operations hand their record to the delegate instead of returning it or taking
// a completion, so both forms are compared through a ResultLog.
TEST_F(AsyncOperationsTest, TheCoordinatorsDirectOperationsDeliverAsTheBlockingOnesDo) {
    const test::TransportScope transport;  // idle 1 s: "delay:3000" times out
    const struct {
        const char* name;
        CoordinatorBlocking blocking;
        CoordinatorNonBlocking nonBlocking;
        VeltraneParams request;
        std::string_view retcode;
    } cases[] = {
        {"token payment (without a token: straight to the authorization)", &AppCoordinator::payWithTrxToken,
         &AppCoordinator::payWithTrxTokenAsync, sandboxPayment("AD-token", card::kApprove), "00"},
        {"token payment recovered after a timeout", &AppCoordinator::payWithTrxToken,
         &AppCoordinator::payWithTrxTokenAsync,
         [] {
             auto p = sandboxPayment("AD-slow", card::kApprove);
             p.e60 = "delay:3000";
             return p;
         }(),
         codes::kReversedAfterTimeout},
        {"query of an unknown order", &AppCoordinator::query, &AppCoordinator::queryAsync,
         [] {
             auto p = sandboxPayment("AD-unknown", card::kApprove);
             p.transType = "7";
             return p;
         }(),
         sandbox::code::kUnknownOrder},
        {"wallet payment", &AppCoordinator::payWithApplePay, &AppCoordinator::payWithApplePayAsync,
         sandboxPayment("AD-wallet", ""), "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string forms[2];
        std::vector<std::string> lines[2];
        for (int async = 0; async < 2; ++async) {
            Gateway gateway;
            // The test keeps its own reference, so the log can still be read after the coordinator
            // and its delegate pointer are gone.
            const auto log = std::make_shared<ResultLog>();
            const test::ConsoleCapture console(console::Level::info);
            VeltraneParams request = c.request;
            if (async == 0) {
                AppCoordinator coordinator;
                coordinator.delegate = log;
                (coordinator.*c.blocking)(request);
            } else {
                {
                    // The inner scope destroys the coordinator while the operation is still under
                    // way; the record must arrive nevertheless.
                    AppCoordinator coordinator;
                    coordinator.delegate = log;
                    (coordinator.*c.nonBlocking)(request);
                    coordinator.delegate = nullptr;  // the delegate of the call's time receives
                }                                    // and the coordinator may go first
                EXPECT_TRUE(log->results.empty()) << "returns before the exchange";
                // Nothing is delivered until the main thread is driven; the further 100 ms would
                // bring out a duplicate, which the size check below then reports.
                headless::runUntil([&] { return !log->results.empty(); }, 30s);
                headless::runUntil([] { return false; }, 100ms);
                for (const auto& id : log->threads) EXPECT_EQ(id, std::this_thread::get_id());
            }
            // The blocking form has to pass this without the main thread being driven: its
            // delegate is called before the operation returns.
            ASSERT_EQ(log->results.size(), 1u);
            EXPECT_EQ(log->results[0]->retcode, c.retcode);
            forms[async] = describe(*log->results[0]);
            lines[async] = gateway.linesOf(console);
        }
        EXPECT_EQ(forms[1], forms[0]);
        EXPECT_EQ(lines[1], lines[0]);
    }
}

// With no delegate there is no record to wait for, so the test watches isDelivered() and then
// reads the outcome from the ledger.
TEST_F(AsyncOperationsTest, ACoordinatorWithoutDelegateStillPaysAndDeliversNothing) {
    Gateway gateway;
    AppCoordinator coordinator;
    const AsyncOperation operation = coordinator.payWithTrxTokenAsync(sandboxPayment("AN-1", card::kApprove));
    ASSERT_TRUE(headless::runUntil([&] { return operation.isDelivered(); }, 30s));
    const auto order = gateway.sandbox.order(kSandboxMerchant, "AN-1");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, status::kAuthorized);
}

// An app's client whose operation throws.
class ThrowingClient : public Veltrane {
public:
    ThrowingClient() : Veltrane(std::string()) {}
    // Stands for any failure inside an override; the message is unusual enough to be found again
    // in the console.
    Record query(VeltraneParams&) override { throw std::runtime_error("the app's override failed"); }
};

// No Gateway is needed, as the override throws before any exchange. The exception must become an
// ordinary record for the completion, with its text on the console, and not escape from the
// operation.
TEST_F(AsyncOperationsTest, AnOperationThatThrowsIsDeliveredAsNoUsableAnswer) {
    // In place before the operation starts, so that the line with the exception's text cannot be
    // missed.
    const test::ConsoleCapture console;
    Deliveries deliveries;
    // The operation takes ownership of the client, which therefore needs no variable here that
    // outlives the call.
    queryAsync(sandboxPayment("AT-1", card::kApprove), deliveries.completion(),
               std::make_unique<ThrowingClient>());
    const Record record = deliveries.await();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->retcode, codes::kNoUsableAnswer);
    EXPECT_TRUE(console.contains("the app's override failed")) << console.text();
}

}  // namespace
}  // namespace veltrane
