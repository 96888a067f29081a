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

class QWidget;

// The Qt backend (library Veltrane::qt): windows and views are Qt widgets, a presented controller
// opens in a window-modal window over its presenter's window (of its window's presentation size,
// about 480x720 by default, never larger than the screen's free area, centred over it), its first
// web view taking the keyboard focus, and closes when dismissed, and a web
// view is a Qt WebEngine view with a page and an off-the-record profile of its own, so that nothing
// of the app's own browsing (cookies, cache, storage) is shared with the payment page, nor between
// two payments. Views fill their superview; constraints are recorded only.
//
// Script messages: in every document and every frame, before any of its own script runs, the page
// gets window.webkit.messageHandlers.<name>.postMessage(body) for each registered name, the same call
// as in WebKit. The call hands the body to a script in a world of its own, which the page's scripts
// cannot reach; in the main frame that world alone holds the web channel to the handlers, and a
// frame's world hands the message to it through the frame's own message event. Text arrives as
// text; any other value as its JSON form ("undefined" when it has none). Each message comes with
// whether the main frame posted it and the origin of the document that did (a frame's origin as the
// browser gives it, which the frame cannot forge), and the main frame's documents are reported as
// they are shown, before anything they post: so WebView::isLoadedPage tells the SDK's own page from
// any other. What a page of another origin can do: post to the registered names (told apart by its
// frame and origin), navigate where the navigation policy allows (web.h), and nothing more; it
// cannot reach the channel, post as the SDK's page, post to a name not registered, or open a window.
//
// Threads: everything, these functions included, runs on the thread of the QApplication (the main
// thread), and events arrive only while it runs its event loop (runUntil, or the app's own exec()).
// Work that the SDK does on threads of its own (the non-blocking operations) comes back as queued
// events of that loop, so its completions run on the main thread, from the loop, and only while it
// runs.
// Ownership: the backend, once installed, is the process's, and so is a QApplication install made;
// the Qt windows and web views belong to the platform objects they stand for, and go with them.
// Errors: install and writeSnapshot return a Result that tests false when they could not, its
// message (also printed as a console line) saying why and what to do; runUntil answers what `done`
// last said; nothing throws.
// Kept names: none; every name here is the SDK's own.
// Example (docs/integration.md):
//     if (!veltrane::qt::install()) return 2;  // after the app's QApplication, on its thread
//
// Environment: as root, Qt WebEngine's renderer runs only without its sandbox, and on a machine
// without a GPU (CI, Xvfb) it draws in software. The library sets neither; an app or a test that
// runs there sets QTWEBENGINE_DISABLE_SANDBOX=1, QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu and
// QT_QUICK_BACKEND=software before install.
namespace veltrane::qt {

// Installs the Qt backend for the platform objects made from then on, on the calling thread. An app
// that has made its QApplication calls it on that application's thread; without one, install makes
// one (kept for the process's life, with Qt::AA_ShareOpenGLContexts set first, as Qt WebEngine
// needs). Refused, with a console line and the installed backend unchanged, when there is no
// display to open windows on (unavailable: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM), when
// the app's application is not a QApplication or when called on another thread (invalidArgument).
// Calling it again installs the same backend.
VELTRANE_EXPORT Result<> install();

// Makes a ui::Window of the app's own window (`window`, a QMainWindow or any QWidget; the window it
// is in when it is not one), so that AppCoordinator::show presents its page window-modally over it
// (see ui::Window): make it key with makeKeyAndVisible, keep it for as long as pages may be shown
// over that window. The backend never owns, changes or deletes the app's window; the app may delete
// it at any time (a page shown over it is then dismissed, as when the customer closes it; later ones
// are shown over no window). After install, on the main thread.
VELTRANE_EXPORT std::shared_ptr<ui::Window> adoptWindow(QWidget& window);

// Runs the event loop until `done` returns true or `timeout` has passed, and returns what `done`
// said last. `done` is asked after each turn of the loop and at least every 10 ms.
VELTRANE_EXPORT bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Writes what `webView` shows as a PNG file (QWidget::grab), running the event loop until the page
// has drawn a frame since its last load or `timeout` has passed. The web view must be on screen (in
// a visible window). Refused, with a console line, when it could not: a web view of another backend
// or not on screen (invalidArgument), no frame in time or a file not written (failed).
VELTRANE_EXPORT Result<> writeSnapshot(web::WebView& webView, const std::filesystem::path& file,
                                       std::chrono::milliseconds timeout);

// Whether a render process that web::prepareWebProcess started waits, ready, for the next web view.
VELTRANE_EXPORT bool hasPreparedWebProcess();

// The number of the app's top-level windows that are on screen, modal ones included.
VELTRANE_EXPORT std::size_t visibleWindowCount();
// Whether `controller` is on screen in a modal window that stands over another window.
VELTRANE_EXPORT bool isShownModally(const ui::ViewController& controller);

// This backend as a ui::Toolkit: the functions above, named "qt".
VELTRANE_EXPORT const ui::Toolkit& toolkit();

}  // namespace veltrane::qt
