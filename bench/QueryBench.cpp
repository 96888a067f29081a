// One order query against the loopback sandbox, beside bare libcurl POSTs of the same bytes to the
// same server: the best bare client and, for context, the naive one. All open a new connection per
// request, as the SDK does.
#include <benchmark/benchmark.h>

#include "Support.h"
#include "veltrane/http/Transport.h"

namespace {

veltrane::bench::QuerySandbox& sandbox() {
    static veltrane::bench::QuerySandbox instance;
    instance.useConfiguration();
    return instance;
}

void BM_QueryThroughTheSdk(benchmark::State& state) {
    auto& s = sandbox();
    veltrane::Veltrane client;
    for (auto _ : state) {
        if (!s.queryWith(client)) state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_QueryThroughTheSdk)->UseRealTime();

// What an application pays per query: the configuration is loaded for every operation.
void BM_QueryWithConfigurationLoad(benchmark::State& state) {
    auto& s = sandbox();
    for (auto _ : state) {
        if (!s.queryWithFreshClient()) state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_QueryWithConfigurationLoad)->UseRealTime();

void BM_BareCurlPost(benchmark::State& state) {
    auto& s = sandbox();
    // Signed once: the sandbox accepts a check token for five minutes.
    const std::string message = s.queryMessage();
    veltrane::bench::BareClient client;
    for (auto _ : state) {
        if (!client.post(s.otherReqURL(), message)) state.SkipWithError("POST failed");
    }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

// The SDK's transport alone, posting what the bare client posts: the exchange without the message,
// the reply reading, the console lines and the fresh client.
void BM_TransportPost(benchmark::State& state) {
    auto& s = sandbox();
    const std::string message = s.queryMessage();
    const auto transport = veltrane::http::installedTransport();
    for (auto _ : state) {
        if (transport->post(s.otherReqURL(), message, "application/x-www-form-urlencoded").status != 200)
            state.SkipWithError("POST failed");
    }
}
BENCHMARK(BM_TransportPost)->UseRealTime();

void BM_NaiveCurlPost(benchmark::State& state) {
    auto& s = sandbox();
    const std::string message = s.queryMessage();
    for (auto _ : state) {
        if (!veltrane::bench::naivePost(s.otherReqURL(), message)) state.SkipWithError("POST failed");
    }
}
BENCHMARK(BM_NaiveCurlPost)->UseRealTime();

}  // namespace
