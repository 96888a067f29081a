#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// The headless backend: state only, for tests and for hosts without a screen. Nothing is drawn and
// nothing happens by itself: loads and evaluations wait until the driver below plays the page's or
// the network's part, and the delegates, handlers and completions are called from inside the
// driver's call, before it returns. Presenting, dismissing and history moves take effect at once.
// Everything is synchronous and deterministic.
//
// Threads: not thread-safe; use from one thread, the main thread. The one exception is work done
// off the main thread (an asynchronous payment), which any thread may hand back: it waits as a task
// in one queue for the whole process until the main thread runs it with runPendingTasks or
// runUntil. Tasks run in the order they were handed back.
//
// Ownership: the backend is the process's once installed; the driver's records are views into
// the platform objects, which the test owns.
// Errors: a driver call returns false, having done nothing, when it has nothing to act on; a task
// that throws passes the exception on to runPendingTasks' caller.
// Kept names: none; every name here is the SDK's own.
// Example (docs/integration.md: completions come from the driver):
//     veltrane::headless::runPendingTasks();  // runs what the SDK's threads handed back
namespace veltrane::headless {

// Makes the headless backend the installed one (it is the default) with an empty record of
// transitions. Platform objects made earlier keep the backend they were made with.
VELTRANE_EXPORT void install();

// What a web view was asked to load: HTML with its base address, or an address.
struct VELTRANE_EXPORT Load {
    std::string html;
    std::optional<web::URL> baseURL;
    // Set for loadRequest, none for loadHTMLString.
    std::optional<web::URL> request;

    friend bool operator==(const Load&, const Load&) = default;
};

// The driver. Each call returns false, having done nothing, when `webView` is not a headless one
// or there is nothing to act on (as said for each).

// The main frame of the document shown: the page of the last loadHTMLString (shown from that call
// on, with the opaque origin the engines give a file: document) until a navigation finishes or a
// history move, then the page at the current history entry, with its address's origin.
VELTRANE_EXPORT web::FrameInfo mainFrame(const web::WebView& webView);
// The page posts `body` to the handler named `name`, from the main frame of the document shown or
// from `frame` (a frame of another origin, say); false when no handler has that name.
VELTRANE_EXPORT bool postScriptMessage(web::WebView& webView, std::string_view name, web::ScriptValue body);
VELTRANE_EXPORT bool postScriptMessage(web::WebView& webView, std::string_view name, web::ScriptValue body,
                                       web::FrameInfo frame);
// A navigation to `address` starts and finishes: the navigation delegate gets
// didStartProvisionalNavigation, the address becomes the current history entry (dropping any
// forward entries) and its page the document shown, then the delegate gets didFinish. False,
// with the console line of a refusal, when web::allowsNavigation refuses `address`.
VELTRANE_EXPORT bool finishNavigation(web::WebView& webView, const web::URL& address);
// A navigation starts and fails before its page came: the delegate gets
// didStartProvisionalNavigation and didFailProvisionalNavigation with `error`; address and
// history stay as they were.
VELTRANE_EXPORT bool failProvisionalNavigation(web::WebView& webView, const web::Error& error);
// The web process of `webView` is gone: the navigation delegate gets webContentProcessDidTerminate.
VELTRANE_EXPORT bool terminateWebProcess(web::WebView& webView);
// The oldest pending evaluation ends with `value`, or with `error`; false when none is pending.
VELTRANE_EXPORT bool answerScriptEvaluation(web::WebView& webView, web::ScriptValue value);
VELTRANE_EXPORT bool failScriptEvaluation(web::WebView& webView, web::Error error);

// Every load asked of `webView`, oldest first (empty for a web view that is not headless).
VELTRANE_EXPORT std::vector<Load> loads(const web::WebView& webView);
// The scripts of the evaluations not yet answered, oldest first.
VELTRANE_EXPORT std::vector<std::string> pendingScripts(const web::WebView& webView);

// Runs the main-thread tasks that are waiting, oldest first, and returns how many ran. Tasks handed
// back while they run wait for the next call. A task that throws passes the exception on; the tasks
// behind it stay queued.
VELTRANE_EXPORT std::size_t runPendingTasks();
// Runs main-thread tasks as they come, waiting for them in between, until `done` returns true or
// `timeout` has passed, and returns what `done` said last. `done` is asked after the tasks that
// were waiting have run, and at least every 10 ms.
VELTRANE_EXPORT bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// What the installed headless backend says of its toolkit, for the pages whose appearance follows
// it (veltrane::ColorScheme::follow, veltrane::FontFamily::toolkit): light and no font until set.
VELTRANE_EXPORT void setToolkitLook(bool prefersDark, std::string fontFamily = "");

// A presentation or a dismissal, as the backend was asked to show it. The controllers are held
// weakly, so the record keeps none alive.
struct VELTRANE_EXPORT Transition {
    enum class Kind { present, dismiss };
    Kind kind;
    std::weak_ptr<ui::ViewController> presenter;
    std::weak_ptr<ui::ViewController> controller;
    bool animated;
};
// The transitions since install, oldest first (empty when another backend is installed).
VELTRANE_EXPORT std::vector<Transition> transitions();

// A window that stands for one of the app's own, as gtk::adoptWindow and qt::adoptWindow make (see
// ui::Window): nothing is drawn, its root controller presents.
VELTRANE_EXPORT std::shared_ptr<ui::Window> adoptWindow();
// Whether `webView` was given the keyboard focus: a presented controller's first web view is.
VELTRANE_EXPORT bool hasKeyboardFocus(const web::WebView& webView);

}  // namespace veltrane::headless
