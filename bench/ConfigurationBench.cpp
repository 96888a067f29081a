// Loading the merchant configuration, as every operation does once, beside the bare load of the
// same file.
#include <benchmark/benchmark.h>

#include "Support.h"
#include "configuration/ConfigurationCodec.h"
#include "gateway/ClientConfiguration.h"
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

void BM_BareLoad(benchmark::State& state) {
    const veltrane::bench::MerchantFile file(static_cast<int>(state.range(0)));
    const veltrane::Bytes key = veltrane::internal::configurationKeyInUse();
    for (auto _ : state) benchmark::DoNotOptimize(veltrane::bench::bareLoad(file.path(), key));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BareLoad)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace
