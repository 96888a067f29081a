#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// What a program needs of a UI toolkit's backend, the same for each: gtk::toolkit() and
// qt::toolkit() describe theirs, so that a program built with both picks one by name and drives it
// through the one struct. Each member is that backend's function of the same name (gtk.h, qt.h):
// the same threads, the same errors.
namespace veltrane::ui {

struct Toolkit {
    // "gtk" or "qt": the name a program offers its user.
    std::string_view name;
    // The web engine its web views run in, in words for a person.
    std::string_view engine;
    bool (*install)();
    bool (*runUntil)(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::size_t (*visibleWindowCount)();
    bool (*isShownModally)(const ViewController& controller);
    bool (*hasPreparedWebProcess)();
    bool (*writeSnapshot)(web::WebView& webView, const std::filesystem::path& file,
                          std::chrono::milliseconds timeout);
};

}  // namespace veltrane::ui
