/*
 * Looks up a merchant's settings and reads them by type, reporting absence as null instead of
 * throwing. findEntry's result feeds findSetting, on which textSetting and booleanSetting build,
 * so a null entry passes down the chain unchecked. The pointers lead into the client's own
 * mersDict: use them before that map changes.
 */
#include "gateway/Settings.h"

namespace veltrane::internal {

const MerchantEntry* findEntry(const Veltrane& client, std::string_view storeID) {
    const auto it = client.mersDict.find(storeID);
    return it == client.mersDict.end() ? nullptr : &it->second;
}

const SettingValue* findSetting(const MerchantEntry* entry, std::string_view key) {
    if (entry == nullptr) return nullptr;
    const auto it = entry->find(key);
    return it == entry->end() ? nullptr : &it->second;
}

const std::string* textSetting(const MerchantEntry* entry, std::string_view key) {
    const SettingValue* value = findSetting(entry, key);
    return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

const bool* booleanSetting(const MerchantEntry* entry, std::string_view key) {
    const SettingValue* value = findSetting(entry, key);
    return value == nullptr ? nullptr : std::get_if<bool>(value);
}

// For display only, since different settings can look alike: the text "true" and the boolean true
// both give "true".
std::string describeSetting(const SettingValue* value) {
    if (value == nullptr) return "none";
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return "null";
            } else {
                // Reached by every remaining alternative, so a new non-numeric one needs its own
                // branch above.
                return std::to_string(v);
            }
        },
        *value);
}

}  // namespace veltrane::internal
