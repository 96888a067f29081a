// The sandbox's form decoding: any body decodes, or is refused with a gateway code and a reason.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "Form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane::sandbox;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = decodeForm(body);
    if (const auto* refusal = std::get_if<Refusal>(&decoded)) {
        if (refusal->code.empty() || refusal->reason.empty()) std::abort();
        return 0;
    }
    // Decoded names are plain, so that the raw body can be masked by name.
    for (const auto& [name, value] : std::get<Fields>(decoded)) {
        if (name.empty() || name.find_first_of("%+&=") != std::string_view::npos) std::abort();
        if (fieldValue(std::get<Fields>(decoded), name) != value) std::abort();
    }
    return 0;
}
