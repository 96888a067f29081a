// The sandbox: its check-token search, how many order queries a second it serves over loopback
// HTTP on 1 to N client threads (a new connection per request, as the SDK makes them), and how long
// a payment takes while thousands of idle and slow connections are held open.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "CheckToken.h"
#include "Gateway.h"
#include "Support.h"
#include "support/Sha1Hex.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

using veltrane::sandbox::Fields;
namespace chrono = std::chrono;

const Fields kFields = {{"T03", "SANDBOX-TWD"}, {"T02", "order-1"}, {"T06", "1000"},
                        {"T04", "Tea & Cake"},  {"T05", "USD"},     {"T01", "1"},
                        {"T09", "0"},           {"T10", "1"},       {"T13", "4562100000000018"},
                        {"T14", "2911"},        {"E55", "0"},       {"E01", "731"}};

// Three prefixes, as the gateway tries them (T05 sent, the merchant's currency, none).
std::vector<std::string> prefixes() {
    return {veltrane::sandbox::checkTokenPrefix(kFields, "USD"),
            veltrane::sandbox::checkTokenPrefix(kFields, "TWD"),
            veltrane::sandbox::checkTokenPrefix(kFields, "")};
}

// A token that matches no prefix and no second: the whole window is tried.
void BM_CheckTokenNoMatch(benchmark::State& state) {
    const auto candidates = prefixes();
    const auto now = chrono::system_clock::now();
    const std::string token(40, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            veltrane::sandbox::checkTokenMatches(token, candidates, now, chrono::seconds(state.range(0))));
    }
}
BENCHMARK(BM_CheckTokenNoMatch)->Arg(60)->Arg(300)->Unit(benchmark::kMicrosecond);

// What almost every request costs: a token signed this second over the T05 sent.
void BM_CheckTokenSignedNow(benchmark::State& state) {
    const auto candidates = prefixes();
    const auto now = chrono::system_clock::now();
    const std::string token =
        veltrane::test::sha1Hex(candidates.front() + veltrane::sandbox::localTimestamp(now));
    for (auto _ : state) {
        if (!veltrane::sandbox::checkTokenMatches(token, candidates, now, chrono::seconds(300))) {
            state.SkipWithError("the token did not verify");
        }
    }
}
BENCHMARK(BM_CheckTokenSignedNow)->Unit(benchmark::kMicrosecond);

// The message of order `orderNo` with T01 `type`, signed now as the SDK signs it.
std::string signedMessage(std::string_view type, std::string_view orderNo = "order-1") {
    Fields fields = kFields;
    for (auto& [name, value] : fields) {
        if (name == "T01") value = type;
        if (name == "T02") value = orderNo;
        if (name == "T04") value = "Tea";
    }
    std::string message;
    for (const auto& [name, value] : fields) message.append(name).append("=").append(value).append("&");
    const std::string prefix = veltrane::sandbox::checkTokenPrefix(fields, "USD");
    return message + "checktoken=" +
           veltrane::test::sha1Hex(prefix + veltrane::sandbox::localTimestamp(chrono::system_clock::now()));
}

// A message for each second: signed again when the second turns, as the SDK's are.
class QueryMessage {
public:
    const std::string& now() {
        const auto second = chrono::floor<chrono::seconds>(chrono::system_clock::now());
        if (second != signedAt_) {
            signedAt_ = second;
            message_ = signedMessage("7");
        }
        return message_;
    }

private:
    chrono::sys_seconds signedAt_{};
    std::string message_;
};

// The gateway's own work for a query, without HTTP: form decoding, the check-token search, the
// ledger. On N threads it should serve N times the queries of one.
void BM_GatewayQueries(benchmark::State& state) {
    static veltrane::sandbox::Gateway* gateway = [] {
        veltrane::console::setSink([](std::string_view) {});
        auto* g = new veltrane::sandbox::Gateway(veltrane::sandbox::GatewaySettings{
            veltrane::sandbox::defaultMerchants(), "http://127.0.0.1:1", chrono::seconds(300),
            chrono::milliseconds(0), [] { return chrono::system_clock::now(); }});
        if (g->authorize(signedMessage("1")).body.rfind("retCode=00&", 0) != 0) std::abort();
        return g;
    }();
    QueryMessage message;
    for (auto _ : state) {
        if (gateway->other(message.now()).body.rfind("retCode=00&", 0) != 0) {
            state.SkipWithError("the gateway did not answer the query");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayQueries)
    ->ThreadRange(1, 8)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A sandbox with one authorized order, shared by the throughput benchmark's threads.
struct Fixture {
    Fixture() {
        veltrane::console::setSink([](std::string_view) {});
        std::string reply;
        if (!veltrane::bench::BareClient().post(sandbox.verifyReqURL(), signedMessage("1"), &reply) ||
            reply.rfind("retCode=00&", 0) != 0) {
            throw std::runtime_error("the sandbox did not authorize the benchmark's order");
        }
    }

    veltrane::sandbox::Sandbox sandbox;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Order queries answered a second over HTTP (items_per_second), each client thread posting one
// after the other on a new connection.
void BM_SandboxQueries(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string url = f.sandbox.otherReqURL();
    veltrane::bench::BareClient client;
    QueryMessage message;
    std::string reply;
    for (auto _ : state) {
        if (!client.post(url, message.now(), &reply) || reply.rfind("retCode=00&", 0) != 0) {
            state.SkipWithError("the sandbox did not answer the query");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SandboxQueries)
    ->ThreadRange(1, 8)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// A sandbox with connections held open on it: `idle` that send nothing and `slow` that send a
// request's first line and then one more header line a second, never finishing their headers. Its
// request deadline is far past the benchmark's run, so none is cut off meanwhile.
class HeldConnections {
public:
    HeldConnections(int idle, int slow) : sandbox_(options()) {
        veltrane::console::setSink([](std::string_view) {});
        raiseDescriptorLimit(2 * (idle + slow) + 256);
        for (int i = 0; i < idle + slow; ++i) {
            const int socket = connectTo(sandbox_.port());
            if (socket < 0) throw std::runtime_error("could not hold connection " + std::to_string(i));
            (i < idle ? idle_ : slow_).push_back(socket);
        }
        for (const int socket : slow_) sendText(socket, "POST /verify HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        trickle_ = std::thread([this] {
            for (int line = 0; !stop_; ++line) {
                const std::string header = "X-Line-" + std::to_string(line) + ": x\r\n";
                for (const int socket : slow_) sendText(socket, header);
                for (int tick = 0; tick < 10 && !stop_; ++tick)
                    std::this_thread::sleep_for(chrono::milliseconds(100));
            }
        });
    }
    ~HeldConnections() {
        stop_ = true;
        trickle_.join();
        for (const int socket : idle_) ::close(socket);
        for (const int socket : slow_) ::close(socket);
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    [[nodiscard]] const veltrane::sandbox::Sandbox& sandbox() const { return sandbox_; }
    [[nodiscard]] std::size_t count() const { return idle_.size() + slow_.size(); }

private:
    static veltrane::sandbox::Options options() {
        veltrane::sandbox::Options o;
        o.requestDeadline = chrono::minutes(30);
        return o;
    }
    static void raiseDescriptorLimit(int wanted) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= static_cast<rlim_t>(wanted)) return;
        limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    static int connectTo(int port) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return socket;
        if (socket >= 0) ::close(socket);
        return -1;
    }
    static void sendText(int socket, std::string_view text) {
        [[maybe_unused]] const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    }

    veltrane::sandbox::Sandbox sandbox_;
    std::vector<int> idle_;
    std::vector<int> slow_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

// One payment (a new order's authorization on a new connection) after another, while 2,000 idle
// and 2,000 slow connections are held open.
void BM_SandboxPaymentAmidHeldConnections(benchmark::State& state) {
    static HeldConnections held(2000, 2000);
    const std::string url = held.sandbox().verifyReqURL();
    veltrane::bench::BareClient client;
    static int order = 0;
    std::string reply;
    for (auto _ : state) {
        if (!client.post(url, signedMessage("1", "held-" + std::to_string(order++)), &reply) ||
            reply.rfind("retCode=00&", 0) != 0) {
            state.SkipWithError("the sandbox did not authorize the payment");
            break;
        }
    }
    state.counters["held"] = static_cast<double>(held.count());
}
BENCHMARK(BM_SandboxPaymentAmidHeldConnections)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
