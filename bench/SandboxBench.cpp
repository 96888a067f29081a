// The sandbox's check-token verification: the cost of trying every second of the window.
#include <benchmark/benchmark.h>

#include "CheckToken.h"

namespace {

using veltrane::sandbox::Fields;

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
    const auto now = std::chrono::system_clock::now();
    const std::string token(40, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(veltrane::sandbox::checkTokenMatches(token, candidates, now,
                                                                      std::chrono::seconds(state.range(0))));
    }
}
BENCHMARK(BM_CheckTokenNoMatch)->Arg(60)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
