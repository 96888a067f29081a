#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "veltrane/Result.h"
#include "veltrane/export.h"
#include "veltrane/platform/toolkit.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// GTK's own name for its window type, without GTK's headers.
using GtkWindow = struct _GtkWindow;  // NOLINT(bugprone-reserved-identifier): GTK's own name

// The GTK backend (library Veltrane::gtk): windows are GTK windows, a presented controller opens
// in a modal window over its presenter's window (of its window's presentation size, about 480x720
// by default, never larger than the screen's free area, centred over it), its first web view
// taking the keyboard focus, and closes when dismissed, and a web view is a
// WebKit web view with its own user content manager, so that the page's
// window.webkit.messageHandlers.<name>.postMessage(body) reaches the handler registered as <name>,
// and an ephemeral session of its own, so that nothing of the app's own browsing (cookies, cache,
// storage) is shared with the payment page, nor between two payments, and nothing is written to disk.
// Views fill their superview; constraints are recorded only.
//
// Threads: everything, these functions included, runs on the thread that called install (the main
// thread), and events arrive only while that thread runs the main loop (runUntil, or the app's
// own GTK main loop). Work that the SDK does on threads of its own (the non-blocking operations)
// comes back through the default main context too, so its completions also run on the main thread,
// from the main loop, and only while it runs.
// Ownership: the backend, once installed, is the process's; the GTK windows and web views belong to
// the platform objects they stand for, and go with them.
// Errors: install and writeSnapshot return a Result that tests false when they could not, its
// message (also printed as a console line) saying why and what to do; runUntil answers what `done`
// last said; nothing throws.
// Kept names: none; every name here is the SDK's own.
// Example (docs/integration.md):
//     if (!veltrane::gtk::install()) return 2;  // needs a display (xvfb-run gives one)
namespace veltrane::gtk {

// Starts GTK on the calling thread and installs the GTK backend for the platform objects made from
// then on. Refused (unavailable), with a console line and the installed backend unchanged, when GTK
// cannot start (no display). Calling it again installs the same backend.
VELTRANE_EXPORT Result<> install();

// Makes a ui::Window of the app's own GTK window, so that AppCoordinator::show presents its page
// modally over it (see ui::Window): make it key with makeKeyAndVisible, keep it for as long as pages
// may be shown over that window. The backend never owns, changes or destroys `window`; the app may
// destroy it at any time (a page shown over it is then dismissed, as when the customer closes it;
// later ones are shown over no window). Null, with a console line, for a
// null window. After install, on the main thread.
VELTRANE_EXPORT std::shared_ptr<ui::Window> adoptWindow(GtkWindow* window);

// Runs the main loop until `done` returns true or `timeout` has passed, and returns what `done`
// said last. `done` is asked after each event and at least every 10 ms.
VELTRANE_EXPORT bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Writes what `webView` shows as a PNG file, running the main loop until it is written or
// `timeout` has passed. The web view must be on screen (in a visible window). Refused, with a
// console line, when it could not: a web view of another backend (invalidArgument), no picture in
// time or a file not written (failed).
VELTRANE_EXPORT Result<> writeSnapshot(web::WebView& webView, const std::filesystem::path& file,
                                       std::chrono::milliseconds timeout);

// Whether a web process that web::prepareWebProcess started waits, ready, for the next web view.
VELTRANE_EXPORT bool hasPreparedWebProcess();

// The number of the app's windows that are on screen, modal ones included.
VELTRANE_EXPORT std::size_t visibleWindowCount();
// Whether `controller` is on screen in a modal window that stands over another window.
VELTRANE_EXPORT bool isShownModally(const ui::ViewController& controller);

// This backend as a ui::Toolkit: the functions above, named "gtk".
VELTRANE_EXPORT const ui::Toolkit& toolkit();

}  // namespace veltrane::gtk
