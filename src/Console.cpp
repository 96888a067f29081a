#include "veltrane/console.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include "internal/KeyValue.h"

namespace veltrane::console {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

Sink& installedSink() {
    static Sink sink;
    return sink;
}

}  // namespace

Sink setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    return std::exchange(installedSink(), std::move(sink));
}

void print(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    if (const Sink& sink = installedSink()) {
        sink(line);
    } else {
        std::cerr << line << '\n';
    }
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
