#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

// Keeps every record it is handed, in order.
class ResultLog : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        results.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

// What the coordinator asked of the clients it made.
struct ClientCalls {
    std::vector<std::string> operations;
    std::vector<const VeltraneParams*> requests;
    std::vector<std::shared_ptr<VeltraneReturnArgs>> returned;
};

// A client that answers each gateway operation with a new record named after it, without a
// configuration file or an exchange.
class ScriptedClient : public Veltrane {
public:
    explicit ScriptedClient(ClientCalls& calls) : Veltrane(std::string()), calls_(calls) {}

    std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& p) override { return answer("auth", p); }
    std::shared_ptr<VeltraneReturnArgs> query(VeltraneParams& p) override { return answer("query", p); }
    std::shared_ptr<VeltraneReturnArgs> payWithTrxToken(VeltraneParams& p) override {
        return answer("payWithTrxToken", p);
    }
    std::shared_ptr<VeltraneReturnArgs> payWithApplePay(VeltraneParams& p) override {
        return answer("payWithApplePay", p);
    }

private:
    std::shared_ptr<VeltraneReturnArgs> answer(const std::string& operation, VeltraneParams& p) {
        auto result = std::make_shared<VeltraneReturnArgs>();
        result->retcode = "00";
        result->resultCode = operation;
        calls_.operations.push_back(operation);
        calls_.requests.push_back(&p);
        calls_.returned.push_back(result);
        return result;
    }
    ClientCalls& calls_;
};

// Every test starts and ends with no delegate2, and with clients that record their calls.
class Coordinator : public ::testing::Test {
protected:
    void SetUp() override { setDelegate2(nullptr); }
    void TearDown() override { setDelegate2(nullptr); }

    ClientCalls calls;
    ClientFactoryScope factory{[this] { return std::make_unique<ScriptedClient>(calls); }};
};

TEST_F(Coordinator, DirectOperationsRunTheirGatewayOperationAndDeliverItsRecord) {
    const struct {
        const char* name;
        std::function<void(AppCoordinator&, VeltraneParams&)> call;
        const char* line;
        const char* operation;
    } cases[] = {
        // The coordinator's token payment goes straight to auth, skipping the client's token checks.
        {"token payment", [](auto& c, auto& p) { c.payWithTrxToken(p); }, "pay with trxtoken", "auth"},
        {"query", [](auto& c, auto& p) { c.query(p); }, "query order", "query"},
        {"wallet payment", [](auto& c, auto& p) { c.payWithApplePay(p); }, "pay with apple pay",
         "payWithApplePay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = {};
        for (const bool withDelegate : {true, false}) {
            SCOPED_TRACE(withDelegate ? "with a delegate" : "without a delegate");
            const auto log = std::make_shared<ResultLog>();
            AppCoordinator coordinator;
            if (withDelegate) coordinator.delegate = log;
            VeltraneParams request;
            testing::ConsoleCapture console;

            c.call(coordinator, request);

            EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
            ASSERT_EQ(calls.operations.size(), withDelegate ? 1u : 2u);
            EXPECT_EQ(calls.operations.back(), c.operation);
            EXPECT_EQ(calls.requests.back(), &request);
            if (withDelegate) {
                ASSERT_EQ(log->results.size(), 1u);
                EXPECT_EQ(log->results[0], calls.returned.back());
            }
            EXPECT_EQ(delegate2(), nullptr);
        }
    }
}

TEST_F(Coordinator, PageResultsGoToDelegate2AsTheVeryRecord) {
    const auto receiver = std::make_shared<ResultLog>();
    const auto own = std::make_shared<ResultLog>();
    const auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = "G51";
    record->resultCode = "declined";

    const struct {
        const char* name;
        std::shared_ptr<ProcessResultDelegate> delegate2;
        std::vector<std::string> lines;
        std::size_t delivered;
    } cases[] = {
        {"delegate2 set",
         receiver,
         {"retrieveVeltraneResult", "vlrtn retcode... G51", "vlrtn resultcode... declined",
          "delegate2 is not null"},
         1},
        {"delegate2 empty",
         nullptr,
         {"retrieveVeltraneResult", "vlrtn retcode... G51", "vlrtn resultcode... declined",
          "delegate2 is null"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver->results.clear();
        setDelegate2(c.delegate2);
        // A new coordinator with a delegate of its own: the result still goes to delegate2 only.
        AppCoordinator coordinator;
        coordinator.delegate = own;
        testing::ConsoleCapture console;

        coordinator.retrieveVeltraneResult(record);

        EXPECT_EQ(console.lines(), c.lines);
        ASSERT_EQ(receiver->results.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(receiver->results[0], record);
        }
        EXPECT_TRUE(own->results.empty());
        EXPECT_TRUE(calls.operations.empty());
    }
}

TEST_F(Coordinator, Delegate2OutlivesTheCoordinatorThatSetIt) {
    std::weak_ptr<ResultLog> watched;
    {
        auto log = std::make_shared<ResultLog>();
        watched = log;
        setDelegate2(std::move(log));
    }
    ASSERT_FALSE(watched.expired());
    AppCoordinator().retrieveVeltraneResult(std::make_shared<VeltraneReturnArgs>());
    EXPECT_EQ(watched.lock()->results.size(), 1u);
    setDelegate2(nullptr);
    EXPECT_TRUE(watched.expired());
}

TEST_F(Coordinator, GetResutReturnsWhatTheAppStored) {
    AppCoordinator coordinator;
    EXPECT_EQ(coordinator.getResut(), nullptr);
    coordinator.returnArgs = std::make_shared<VeltraneReturnArgs>();
    EXPECT_EQ(coordinator.getResut(), coordinator.returnArgs);
}

// Page results read delegate2 on one thread while the app replaces it on another; run under
// ThreadSanitizer this shows the slot is guarded, and with any build that no result is lost.
TEST_F(Coordinator, Delegate2CanBeReplacedWhilePageResultsReadIt) {
    const testing::ConsoleCapture console;
    const auto first = std::make_shared<ResultLog>();
    const auto second = std::make_shared<ResultLog>();
    setDelegate2(first);
    constexpr int kResults = 2000;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; !done; ++i) setDelegate2(i % 2 ? first : second);
    });
    for (int i = 0; i < kResults; ++i) {
        AppCoordinator().retrieveVeltraneResult(std::make_shared<VeltraneReturnArgs>());
    }
    done = true;
    writer.join();
    EXPECT_EQ(first->results.size() + second->results.size(), static_cast<std::size_t>(kResults));
}

}  // namespace
}  // namespace veltrane
