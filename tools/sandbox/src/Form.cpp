#include "Form.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::sandbox {
namespace {

// Every "%" starts an escape of two hex digits; the decoder would pass a broken one through as text.
bool escapesAreWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0) {
            return false;
        }
        i += 2;
    }
    return true;
}

// Whether `text` holds a "%" or a "+", the characters that decoding changes. (find_first_of looks
// every character up in the set with a call of its own.)
bool hasEscapes(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; });
}

// Names the item in a reason: by its field name when that is a plain short code, else by position.
std::string describeItem(std::string_view name, int itemNumber) {
    const bool plain = !name.empty() && name.size() <= 12 &&
                       std::all_of(name.begin(), name.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return plain ? "field " + std::string(name) : "item " + std::to_string(itemNumber);
}

// The field of `item`, the `itemNumber`th of its body, or why it cannot be one.
std::variant<Field, Refusal> decodeItem(std::string_view item, int itemNumber) {
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    const auto refusal = [&](std::string_view code, std::string_view fault) {
        return Refusal{code, describeItem(name, itemNumber).append(fault)};
    };
    if (equals == std::string_view::npos || name.empty()) {
        return refusal(code::kMalformedForm, " is not a name and a value");
    }
    if (hasEscapes(name)) {
        return refusal(code::kMalformedForm, " has an escaped field name");
    }
    const std::string_view raw = item.substr(equals + 1);
    if (!escapesAreWellFormed(raw)) return refusal(code::kMalformedForm, " has a bad %-escape");
    std::string value =
        hasEscapes(raw) ? httplib::detail::decode_url(std::string(raw), true) : std::string(raw);
    if (!internal::isUtf8(name) || !internal::isUtf8(value))
        return refusal(code::kNotUtf8, " is not UTF-8 once decoded");
    return Field{std::string(name), std::move(value)};
}

}  // namespace

// Written from the gateway's side, on purpose apart from the SDK's key/value reader (as the
// check-token code is apart from the SDK's): the gateway percent-decodes a request body, which the
// SDK never does with what it reads, and a peer sharing the SDK's code would mirror its faults
// instead of catching them.
std::variant<Fields, Refusal> decodeForm(std::string_view body) {
    const auto items = static_cast<std::size_t>(std::count(body.begin(), body.end(), '&')) + 1;
    Fields fields;
    fields.reserve(items);
    // Each field's name and item number: sorted, they show a repeated name without a tree.
    std::vector<std::pair<std::string_view, int>> names;
    names.reserve(items);
    std::optional<Refusal> faultyItem;
    std::size_t start = 0;
    int itemNumber = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view item = body.substr(start, end - start);
        start = end + 1;
        ++itemNumber;
        if (item.empty()) continue;
        auto decoded = decodeItem(item, itemNumber);
        if (auto* refusal = std::get_if<Refusal>(&decoded)) {
            faultyItem = std::move(*refusal);
            break;
        }
        names.emplace_back(item.substr(0, item.find('=')), itemNumber);
        fields.push_back(std::get<Field>(std::move(decoded)));
    }

    // A name given again before the faulty item is the first fault.
    std::sort(names.begin(), names.end());
    const std::pair<std::string_view, int>* repeated = nullptr;
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (names[i].first == names[i - 1].first &&
            (repeated == nullptr || names[i].second < repeated->second))
            repeated = &names[i];
    }
    if (repeated != nullptr) {
        return Refusal{code::kRepeatedField,
                       describeItem(repeated->first, repeated->second) + " is given twice"};
    }
    if (faultyItem) return *std::move(faultyItem);
    return fields;
}

std::string_view fieldValue(const Fields& fields, std::string_view name) {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [name](const Field& field) { return field.name == name; });
    return found == fields.end() ? std::string_view{} : std::string_view(found->value);
}

}  // namespace veltrane::sandbox
