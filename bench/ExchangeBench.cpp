// Building a request message and reading a reply: the CPU work around every exchange.
#include <benchmark/benchmark.h>

#include "gateway/Reply.h"
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"

namespace {

// The ampersand in orderDesc is also the character that separates fields in a key=value message,
// so the sample is not made of plain text alone.
veltrane::VeltraneParams sampleRequest() {
    veltrane::VeltraneParams p;
    p.storeID = "SANDBOX-TWD";
    p.orderNo = "ORD-20261220-0001";
    p.amount = "150000";
    p.orderDesc = "Tea & Cake, two of each";
    p.currency = "TWD";
    p.transType = "1";
    p.depositFlag = "0";
    p.queryFlag = "0";
    p.creditCard = "4000000000000002";
    p.expiration = "2912";
    p.cvc = "123";
    p.e61 = "note with spaces";
    return p;
}

void BM_OrganizeTrxData(benchmark::State& state) {
    // The sink is replaced before the client is made, so lines from its construction are dropped
    // too, and an empty sink is set again after the loop.
    veltrane::console::setSink([](std::string_view) {});
    veltrane::Veltrane client("bench");
    client.currency = "TWD";
    // Built once, outside the timed loop; every iteration passes this same object, so a change
    // made to it by one call would carry into the next.
    veltrane::VeltraneParams request = sampleRequest();
    for (auto _ : state) benchmark::DoNotOptimize(client.OrganizeTrxData(request));
    veltrane::console::setSink({});
}
BENCHMARK(BM_OrganizeTrxData);

void BM_ReadStatusReply(benchmark::State& state) {
    veltrane::console::setSink([](std::string_view) {});
    veltrane::Veltrane client("bench");
    const std::string reply =
        "retCode=00&R03=123456&R04=RRN0001&R05=02&R09=150000&R10=0&R12=0&R14=20261220&R15=B01&R17=&R20=&R21=&"
        "R22="
        "&R23=&R25=05&R37=400000******0002&PAYWAY=1";
    // Converted ahead of the loop, so the copy from string to bytes is not part of the figure.
    const veltrane::Bytes body(reply.begin(), reply.end());
    for (auto _ : state) {
        // A new result for each read keeps fields of the previous reply from carrying over; making
        // and destroying it is inside the timed loop.
        veltrane::VeltraneReturnArgs result;
        veltrane::internal::readReply(client, body, veltrane::internal::statusReplyTable(), result, false);
        benchmark::DoNotOptimize(result.orderstatus);
    }
    veltrane::console::setSink({});
}
BENCHMARK(BM_ReadStatusReply);

}  // namespace
