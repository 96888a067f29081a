// The sandbox's triggers: any free field E60 and any card number give a behaviour or a refusal.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "Triggers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane::sandbox;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)cardBehaviour(text);
    const auto parsed = parseTriggers(text);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        if (refusal->code.empty() || refusal->reason.empty()) std::abort();
        return 0;
    }
    const auto& triggers = std::get<Triggers>(parsed);
    for (const auto delay : {triggers.authorizationDelay, triggers.queryDelay, triggers.reversalDelay}) {
        if (delay < std::chrono::milliseconds::zero() || delay > kLongestDelay) std::abort();
    }
    return 0;
}
