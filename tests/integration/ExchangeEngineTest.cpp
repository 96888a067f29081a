// The non-blocking status operations on the exchange engine, many in flight at once against the
// sandbox: each delivers its own record exactly once, on a few threads of the SDK's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SandboxApp.h"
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

// The SDK's threads are named: its worker pools' and the engine's I/O thread (and what they start).
int sdkThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("veltrane-")) ++count;
    }
    return count;
}

class ExchangeEngineTest : public ::testing::Test {
protected:
    ExchangeEngineTest() {
        headless::install();
        sandbox_.writeConfiguration(app_.path());
    }

    test::ConsoleCapture console_;
    test::TransportScope transport_{{10s, 20s}};
    sandbox::Sandbox sandbox_;
    test::TempDir app_;
    test::MainBundleScope bundle_{app_.path()};
};

TEST_F(ExchangeEngineTest, ManyQueriesInFlightEachDeliverTheirOwnRecordOnce) {
    VeltraneParams authorized = test::sandboxPayment("EE-A", sandbox::card::kApprove);
    VeltraneParams declined = test::sandboxPayment("EE-D", sandbox::card::kDecline);
    ASSERT_EQ(Veltrane().auth(authorized)->retcode, codes::kSuccess);
    ASSERT_EQ(Veltrane().auth(declined)->retcode, sandbox::code::kCardDeclined);
    authorized.transType = declined.transType = "7";

    std::vector<std::vector<Record>> records(kInFlight);
    int delivered = 0;
    for (int i = 0; i < kInFlight; ++i) {
        queryAsync(i % 2 ? authorized : declined, [&records, &delivered, i](Record record) {
            records[static_cast<std::size_t>(i)].push_back(std::move(record));
            ++delivered;
        });
    }
    int mostThreads = 0;
    headless::runUntil(
        [&] {
            mostThreads = std::max(mostThreads, sdkThreads());
            return delivered >= kInFlight;
        },
        120s);
    headless::runUntil([] { return false; }, 100ms);  // room for a second delivery

    EXPECT_LE(mostThreads, 4) << "the exchanges wait on sockets, not on threads";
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

// An app's subclass overrides the blocking operation, and an app's transport has only the blocking
// post: both still run, on the worker pool.
class CountingClient : public Veltrane {
public:
    using Veltrane::Veltrane;
    std::shared_ptr<VeltraneReturnArgs> query(VeltraneParams& veltraneParams) override {
        ++queries;
        return Veltrane::query(veltraneParams);
    }
    static inline std::atomic<int> queries{0};
};

class CountingTransport : public http::Transport {
public:
    http::Result post(std::string_view url, std::string_view body, std::string_view contentType) override {
        ++posts;
        return inner.post(url, body, contentType);
    }
    http::CurlTransport inner{{10s, 20s}};
    std::atomic<int> posts{0};
};

TEST_F(ExchangeEngineTest, AnAppsClientOrTransportStillRuns) {
    VeltraneParams query = test::sandboxPayment("EE-S", sandbox::card::kApprove);
    ASSERT_EQ(Veltrane().auth(query)->retcode, codes::kSuccess);
    query.transType = "7";
    const auto await = [](std::vector<Record>& records) {
        headless::runUntil([&] { return !records.empty(); }, 30s);
        return records.size() == 1 ? records.front() : nullptr;
    };

    std::vector<Record> bySubclass;
    queryAsync(
        query, [&](Record r) { bySubclass.push_back(std::move(r)); }, std::make_unique<CountingClient>());
    const Record subclassRecord = await(bySubclass);
    ASSERT_TRUE(subclassRecord);
    EXPECT_EQ(subclassRecord->orderstatus, sandbox::status::kAuthorized);
    EXPECT_EQ(CountingClient::queries, 1);

    const auto transport = std::make_shared<CountingTransport>();
    const auto previous = http::installTransport(transport);
    std::vector<Record> byTransport;
    queryAsync(query, [&](Record r) { byTransport.push_back(std::move(r)); });
    const Record transportRecord = await(byTransport);
    http::installTransport(previous);
    ASSERT_TRUE(transportRecord);
    EXPECT_EQ(transportRecord->orderstatus, sandbox::status::kAuthorized);
    EXPECT_EQ(transport->posts, 1);
}

}  // namespace
}  // namespace veltrane
