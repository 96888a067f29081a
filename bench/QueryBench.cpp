// One order query against the loopback sandbox, beside a bare libcurl POST of the same bytes to the
// same server. Both open a new connection per request, as the SDK does.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>

#include "veltrane/Bundle.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

namespace codes = veltrane::codes;

// A sandbox with one authorized order, shared by the benchmarks of this file.
struct Fixture {
    Fixture() {
        veltrane::console::setSink([](std::string_view) {});
        directory = std::filesystem::temp_directory_path() / "veltrane-query-bench";
        sandbox.writeConfiguration(directory);
        veltrane::Bundle::setMain(directory);
        request.storeID = "SANDBOX-TWD";
        request.orderNo = "BENCH-1";
        request.amount = "1500";
        request.currency = "TWD";
        request.transType = "1";
        request.depositFlag = "0";
        request.creditCard = std::string(veltrane::sandbox::card::kApprove);
        request.expiration = "2912";
        veltrane::Veltrane client;
        if (client.auth(request)->retcode != codes::kSuccess)
            throw std::runtime_error("the sandbox did not authorize");
        request.transType = "7";
    }
    veltrane::sandbox::Sandbox sandbox;
    std::filesystem::path directory;
    veltrane::VeltraneParams request;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void BM_QueryThroughTheSdk(benchmark::State& state) {
    Fixture& f = fixture();
    veltrane::Veltrane client;
    for (auto _ : state) {
        const auto result = client.query(f.request);
        if (result->orderstatus != "02") state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_QueryThroughTheSdk)->UseRealTime();

// What an application pays per query: the configuration is loaded for every operation.
void BM_QueryWithConfigurationLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto result = veltrane::Veltrane().query(f.request);
        if (result->orderstatus != "02") state.SkipWithError("unexpected reply");
    }
}
BENCHMARK(BM_QueryWithConfigurationLoad)->UseRealTime();

void BM_BareCurlPost(benchmark::State& state) {
    Fixture& f = fixture();
    veltrane::Veltrane client;
    // Signed once: the sandbox accepts a check token for five minutes.
    const std::string message = client.OrganizeTrxData(f.request);
    const std::string url = f.sandbox.otherReqURL();
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, message.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("POST failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime();

}  // namespace
