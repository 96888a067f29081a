// Loading the merchant configuration, as every operation does once, beside the bare load of the
// same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Support.h"
#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"
#include "gateway/ClientConfiguration.h"
#include "veltrane/Bundle.h"
#include "veltrane/console.h"

namespace {

// The whole load, as Veltrane() makes it the first time it meets a file: read, decrypt, parse.
void BM_LoadConfiguration(benchmark::State& state) {
    const veltrane::bench::MerchantFile file(static_cast<int>(state.range(0)));
    const veltrane::Bytes key = veltrane::internal::configurationKeyInUse();
    veltrane::console::setSink([](std::string_view) {});
    for (auto _ : state) {
        veltrane::Veltrane client("bench");
        veltrane::internal::loadConfiguration(client, file.path(), key);
        benchmark::DoNotOptimize(client.mersDict.size());
    }
    veltrane::console::setSink({});
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadConfiguration)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// A bare load of the state's number of merchants, `load` the way it reads them.
void bareLoadOf(benchmark::State& state,
                std::size_t (*load)(const std::filesystem::path&, const veltrane::Bytes&)) {
    const veltrane::bench::MerchantFile file(static_cast<int>(state.range(0)));
    const veltrane::Bytes key = veltrane::internal::configurationKeyInUse();
    for (auto _ : state) benchmark::DoNotOptimize(load(file.path(), key));
    state.SetComplexityN(state.range(0));
}

void BM_BareLoad(benchmark::State& state) {
    bareLoadOf(state, &veltrane::bench::bareLoad);
}
BENCHMARK(BM_BareLoad)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// Context: the same bare load with nlohmann's events and no tree, the fastest parse the SDK's JSON
// library allows.
void BM_BareSaxLoad(benchmark::State& state) {
    bareLoadOf(state, &veltrane::bench::bareSaxLoad);
}
BENCHMARK(BM_BareSaxLoad)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace

namespace {

// What every operation pays before its exchange: a client made from the app's configuration, which
// is unchanged since the last one (known by its file's identity), and dropped.
void BM_FreshClient(benchmark::State& state) {
    const veltrane::bench::MerchantFile file(1);
    veltrane::Bundle::setMain(file.directory());
    veltrane::console::setSink([](std::string_view) {});
    // A file is known by its identity only once it is a few seconds old.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (auto _ : state) {
        const veltrane::Veltrane client;
        benchmark::DoNotOptimize(client.mersDict.size());
    }
    veltrane::console::setSink({});
}
BENCHMARK(BM_FreshClient);

void BM_FindConfigurationKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(veltrane::internal::findConfigurationKey());
}
BENCHMARK(BM_FindConfigurationKey);

}  // namespace
