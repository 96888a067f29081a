/*
 * Splits an item at "=" into key and value; without one both are empty, so the text is not
 * returned as a key.
 */
#include "base/KeyValue.h"

#include "base/Text.h"

namespace veltrane::internal {

std::pair<std::string_view, std::string_view> splitItemViews(std::string_view item) {
    const auto equals = findCharacter(item, "=");
    if (!equals) return {};
    return {item.substr(0, *equals), item.substr(*equals + 1)};
}

KeyValue splitItem(std::string_view item) {
    const auto [key, value] = splitItemViews(item);
    return {std::string(key), std::string(value)};
}

}  // namespace veltrane::internal
