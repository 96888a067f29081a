/*
 * Splits a "key=value" item at the "=" that findCharacter reports and serves either half by name.
 * An item without one gives two empty halves, and asking for another half gives an empty string.
 */
#include "internal/KeyValue.h"

#include "internal/Text.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace internal {

KeyValue splitItem(std::string_view item) {
    const auto equals = findCharacter(item, "=");
    if (!equals) return {};
    return {std::string(item.substr(0, *equals)), std::string(item.substr(*equals + 1))};
}

}  // namespace internal

std::string Veltrane::getKeyVal(std::string_view keyValStr, std::string_view keyOrVal) {
    if (keyOrVal == "key") return internal::splitItem(keyValStr).key;
    if (keyOrVal == "value") return internal::splitItem(keyValStr).value;
    return {};
}

}  // namespace veltrane
