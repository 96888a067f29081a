#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "veltrane/platform/web.h"

namespace demo {

// A UI toolkit the demo can run in: the SDK backend's own functions.
struct Toolkit {
    std::string_view name;
    bool (*install)();
    bool (*runUntil)(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool (*writeSnapshot)(veltrane::web::WebView& webView, const std::filesystem::path& file,
                          std::chrono::milliseconds timeout);
};

// The toolkits this build of the demo has, the default first.
const std::vector<Toolkit>& toolkits();

}  // namespace demo
