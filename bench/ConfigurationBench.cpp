// Loading the merchant configuration, as every operation does once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/ConfigurationCodec.h"
#include "veltrane/Bundle.h"
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"

namespace {

std::filesystem::path writeConfiguration(int merchants) {
    nlohmann::json array = nlohmann::json::array();
    for (int i = 0; i < merchants; ++i) {
        array.push_back({{"MerID", "M" + std::to_string(i)},
                         {"Currency", "TWD"},
                         {"VerifyReqURL", "https://gateway.test/verify"},
                         {"OtherReqURL", "https://gateway.test/other"},
                         {"TrxToken", true},
                         {"IsAE", false},
                         {"CVC2", true},
                         {"Installment", "3,6,12"}});
    }
    const auto dir = std::filesystem::temp_directory_path() / ("veltrane-bench-" + std::to_string(merchants));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ToolKitConf.json")
        << veltrane::internal::configurationFileText(array.dump(), veltrane::internal::buildConfigurationKey());
    return dir;
}

void BM_LoadConfiguration(benchmark::State& state) {
    const auto dir = writeConfiguration(static_cast<int>(state.range(0)));
    veltrane::Bundle::setMain(dir);
    veltrane::console::setSink([](std::string_view) {});
    for (auto _ : state) {
        veltrane::Veltrane client;
        benchmark::DoNotOptimize(client.mersDict.size());
    }
    veltrane::console::setSink({});
    state.SetComplexityN(state.range(0));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadConfiguration)->Arg(1)->Arg(100)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace
