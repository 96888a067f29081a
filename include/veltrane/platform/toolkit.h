#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "veltrane/Result.h"
#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// What a program needs of a UI toolkit's backend, the same for each: gtk::toolkit() and
// qt::toolkit() describe theirs, so that a program built with both picks one by name and drives it
// through the one struct. Each member is that backend's function of the same name (gtk.h, qt.h):
// the same threads, the same errors.
//
// Threads: as the backend's functions: its main thread only.
// Ownership: each backend's descriptor is a constant of its library, for the process's life.
// Errors: as the backend's functions (install is refused, with a console line, without a display).
// Kept names: none; the descriptor is the SDK's own.
// Example (docs/integration.md):
//   const veltrane::ui::Toolkit& toolkit = useQt ? veltrane::qt::toolkit() : veltrane::gtk::toolkit();
//   if (!toolkit.install()) return 2;
//   toolkit.runUntil([&] { return done; }, std::chrono::seconds(30));
namespace veltrane::ui {

struct VELTRANE_EXPORT Toolkit {
    // "gtk" or "qt": the name a program offers its user.
    std::string_view name;
    // The web engine its web views run in, in words for a person.
    std::string_view engine;
    Result<> (*install)();
    bool (*runUntil)(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::size_t (*visibleWindowCount)();
    bool (*isShownModally)(const ViewController& controller);
    bool (*hasPreparedWebProcess)();
    Result<> (*writeSnapshot)(web::WebView& webView, const std::filesystem::path& file,
                              std::chrono::milliseconds timeout);
};

}  // namespace veltrane::ui
