#include "Form.h"

#include <httplib.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>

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

// Names the item in a reason: by its field name when that is a plain short code, else by position.
std::string describeItem(std::string_view name, int itemNumber) {
    const bool plain = !name.empty() && name.size() <= 12 &&
                       std::all_of(name.begin(), name.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return plain ? "field " + std::string(name) : "item " + std::to_string(itemNumber);
}

bool isUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length <= 0) return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

}  // namespace

// Written from the gateway's side, on purpose apart from the SDK's key/value reader (as the
// check-token code is apart from the SDK's): the gateway percent-decodes a request body, which the
// SDK never does with what it reads, and a peer sharing the SDK's code would mirror its faults
// instead of catching them.
std::variant<Fields, Refusal> decodeForm(std::string_view body) {
    Fields fields;
    std::size_t start = 0;
    int itemNumber = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view item = body.substr(start, end - start);
        start = end + 1;
        ++itemNumber;
        if (item.empty()) continue;

        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string where = describeItem(name, itemNumber);
        if (equals == std::string_view::npos || name.empty()) {
            return Refusal{code::kMalformedForm, where + " is not a name and a value"};
        }
        if (name.find_first_of("%+") != std::string_view::npos) {
            return Refusal{code::kMalformedForm, where + " has an escaped field name"};
        }
        const std::string_view raw = item.substr(equals + 1);
        if (!escapesAreWellFormed(raw)) {
            return Refusal{code::kMalformedForm, where + " has a bad %-escape"};
        }
        std::string value = httplib::detail::decode_url(std::string(raw), true);
        if (!isUtf8(name) || !isUtf8(value)) {
            return Refusal{code::kNotUtf8, where + " is not UTF-8 once decoded"};
        }
        if (!fields.emplace(std::string(name), std::move(value)).second) {
            return Refusal{code::kRepeatedField, where + " is given twice"};
        }
    }
    return fields;
}

std::string_view fieldValue(const Fields& fields, std::string_view name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string_view{} : std::string_view(found->second);
}

}  // namespace veltrane::sandbox
