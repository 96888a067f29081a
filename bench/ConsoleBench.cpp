// A masked console line: what it costs when printed, and that a discarded one costs nothing.
#include <benchmark/benchmark.h>

#include "veltrane/console.h"

namespace {

namespace console = veltrane::console;

const std::string kPostData =
    "T03=SANDBOX-TWD&T02=ORD-20261220-0001&T06=150000&T04=Tea%20%26%20Cake&T05=TWD&T01=1&T09=0&T10=0"
    "&T13=4000000000000002&T14=2912&E03=&E04=&E55=&T16=&E01=123&E60=&E61=note&E62=&"
    "&checktoken=0123456789abcdef0123456789abcdef01234567";

// Argument: the level the console is at (0 off, 1 info, 2 debug); the line is an info line.
void BM_PostDataLine(benchmark::State& state) {
    const console::Sink previousSink =
        console::setSink([](std::string_view line) { benchmark::DoNotOptimize(line); });
    const console::Level previousLevel = console::setLevel(static_cast<console::Level>(state.range(0)));
    for (auto _ : state) {
        console::printMasked(console::Level::info, "post data => ", kPostData, console::kRequestSecretKeys);
    }
    console::setLevel(previousLevel);
    console::setSink(previousSink);
}
BENCHMARK(BM_PostDataLine)->ArgName("level")->Arg(0)->Arg(1)->Arg(2);

// A reply of 1 MiB on one line: cut to what a line shows before it is masked.
void BM_LongReplyLine(benchmark::State& state) {
    const std::string reply = "retCode=00&R05=02&" + std::string(1 << 20, 'x');
    const console::Sink previousSink =
        console::setSink([](std::string_view line) { benchmark::DoNotOptimize(line); });
    const console::Level previousLevel = console::setLevel(console::Level::info);
    for (auto _ : state) {
        console::printMasked(console::Level::info, "responseString => ", reply, console::kReplySecretKeys);
    }
    console::setLevel(previousLevel);
    console::setSink(previousSink);
}
BENCHMARK(BM_LongReplyLine);

}  // namespace
