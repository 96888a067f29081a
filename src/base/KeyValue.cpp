#include "base/KeyValue.h"

#include "base/Text.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace internal {
namespace {

// The key and the value as views into `item`; both empty without a whole "=".
std::pair<std::string_view, std::string_view> split(std::string_view item) {
    const auto equals = findCharacter(item, "=");
    if (!equals) return {};
    return {item.substr(0, *equals), item.substr(*equals + 1)};
}

}  // namespace

KeyValue splitItem(std::string_view item) {
    const auto [key, value] = split(item);
    return {std::string(key), std::string(value)};
}

}  // namespace internal

std::string Veltrane::getKeyVal(std::string_view keyValStr, std::string_view keyOrVal) {
    if (keyOrVal == "key") return std::string(internal::split(keyValStr).first);
    if (keyOrVal == "value") return std::string(internal::split(keyValStr).second);
    return {};
}

}  // namespace veltrane
