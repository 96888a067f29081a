#include "veltrane/console.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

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
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        const bool secret =
            equals != std::string_view::npos && equals + 1 < item.size() &&
            std::find(keys.begin(), keys.end(), item.substr(0, equals)) != keys.end();
        if (secret) {
            masked.append(item.substr(0, equals + 1)).append(kMask);
        } else {
            masked.append(item);
        }
        if (end == text.size()) break;
        masked.push_back('&');
        start = end + 1;
    }
    return masked;
}

}  // namespace veltrane::console
