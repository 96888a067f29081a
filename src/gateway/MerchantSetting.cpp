// The configuration envelope {"version", "buildTime", "payload"}.
#include <nlohmann/json.hpp>

#include "veltrane/Veltrane.h"

namespace veltrane {

// Strict reading: the first problem ends it with no setting, and its reason goes to `error` when
// the caller gave one. On success `*error` is left as it was, so only the returned optional tells
// the outcome.
std::optional<Veltrane::MerchantSetting> Veltrane::MerchantSetting::decode(std::string_view text,
                                                                           std::string* error) {
    // With `false` the parser throws nothing: malformed text gives a discarded value, which must
    // be tested before any lookup.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    const auto fail = [&](std::string why) -> std::optional<MerchantSetting> {
        if (error != nullptr) *error = std::move(why);
        return std::nullopt;
    };
    if (value.is_discarded()) return fail("not valid JSON");
    if (!value.is_object()) return fail("not an object");
    MerchantSetting setting;
    for (auto [key, field] :
         {std::pair{"version", &setting.version}, std::pair{"buildTime", &setting.buildTime},
          std::pair{"payload", &setting.payload}}) {
        // The first bad key in list order is the one named: {"version": "1"} gives "buildTime" is
        // missing. Other keys are ignored, and an empty text passes.
        const auto it = value.find(key);
        if (it == value.end()) return fail(std::string("\"") + key + "\" is missing");
        if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a text");
        *field = it->get<std::string>();
    }
    return setting;
}

}  // namespace veltrane
