#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "veltrane/export.h"

namespace veltrane::web {

// An absolute URL ("scheme:..." with whatever the scheme needs, e.g. a host for http). Only
// fromString makes one, so a URL always holds text that libcurl's URL parser accepts; the text is
// kept as given, not normalised.
//
// Threads: a plain value, safe to copy between threads. Ownership: a value.
// Errors: fromString answers none for a text that forms no URL; nothing throws.
// Kept names: URL (the toolkit's); fromString, absoluteString and path are the SDK's own.
// Example:
//     if (const auto url = veltrane::web::URL::fromString(text)) webView->loadRequest(*url);
class VELTRANE_EXPORT URL {
public:
    // The URL that `text` forms, or none when it forms none (relative, empty, with spaces or
    // control characters, a bad port, ...).
    static std::optional<URL> fromString(std::string_view text);

    // The text the URL was made from.
    [[nodiscard]] const std::string& absoluteString() const { return text_; }
    // Its path as written, without query or fragment ("/" when it has none).
    [[nodiscard]] std::string path() const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace veltrane::web
