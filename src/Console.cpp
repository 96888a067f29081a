#include "veltrane/console.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "internal/KeyValue.h"
#include "internal/Slot.h"

namespace veltrane::console {
namespace {

// Empty while the default (stderr) is in place.
internal::Slot<Sink>& installedSink() {
    static internal::Slot<Sink> slot;
    return slot;
}

}  // namespace

Sink setSink(Sink sink) {
    return installedSink().exchange(std::move(sink));
}

void print(std::string_view line) {
    // Under the slot's lock: one line at a time reaches the sink, whole.
    installedSink().with([line](const Sink& sink) {
        if (sink) {
            sink(line);
        } else {
            std::cerr << line << '\n';
        }
    });
}

void print(std::string_view label, std::string_view value) {
    std::string line;
    line.reserve(label.size() + 1 + value.size());
    line.append(label).append(" ").append(value);
    print(line);
}

std::string maskValues(std::string_view text, std::span<const std::string_view> keys) {
    std::string masked;
    masked.reserve(text.size());
    bool first = true;
    internal::forEachItem(text, [&](std::string_view item) {
        if (!std::exchange(first, false)) masked.push_back('&');
        // By the first "=" byte, not only the reader's whole-character "=": an "=" joined by a
        // combining mark is no separator to the reader, yet the value behind it is still legible.
        const std::size_t equals = item.find('=');
        const bool secret = equals != std::string_view::npos && equals + 1 < item.size() &&
                            std::find(keys.begin(), keys.end(), item.substr(0, equals)) != keys.end();
        masked.append(secret ? item.substr(0, equals + 1) : item);
        if (secret) masked.append(kMask);
    });
    return masked;
}

}  // namespace veltrane::console
