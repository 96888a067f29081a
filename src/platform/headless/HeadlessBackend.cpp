#include "platform/headless/HeadlessBackend.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/kit/Presentation.h"
#include "platform/kit/RunLoop.h"

namespace veltrane::internal {
namespace {

// A view of `Peer`'s kind that draws nothing.
template <class Peer>
class Undrawn : public Peer {
public:
    // Being a template over the peer's interface, these empty overrides serve plain views and web
    // views alike.
    void addSubview(ViewPeer& /*child*/) override {}
    void removeFromSuperview() override {}
    void setHidden(bool /*hidden*/) override {}
    void setBackgroundColor(const std::optional<ui::Color>& /*color*/) override {}
};

using NoViewPeer = Undrawn<ViewPeer>;

class NoUserContentPeer final : public UserContentPeer {
public:
    void addScriptMessageHandler(const std::string& /*name*/) override {}
};

// A web view with no engine: it records what it is asked and waits for the driver.
class HeadlessWebViewPeer final : public Undrawn<WebViewPeer> {
public:
    explicit HeadlessWebViewPeer(web::WebView& webView) : webView_(webView) {}

    void loadHTMLString(const std::string& html, const std::optional<web::URL>& baseURL) override;
    void loadRequest(const web::URL& url) override;
    void evaluateJavaScript(const std::string& script,
                            web::WebView::EvaluationCompletion completion) override;
    [[nodiscard]] std::optional<web::URL> url() const override;
    [[nodiscard]] bool canGoBack() const override { return current_ > 0; }
    void goBack() override;
    [[nodiscard]] bool canGoForward() const override { return current_ + 1 < history_.size(); }
    void goForward() override;
    void focus() override { focused_ = true; }

    // The driver's side.
    [[nodiscard]] bool isFocused() const { return focused_; }
    // The driver's side.
    void navigated(const web::URL& address);
    // The main frame of the document shown: the loaded page's, with the opaque origin the engines
    // give a file: document, or the page at the current history entry's.
    [[nodiscard]] web::FrameInfo mainFrame() const;
    [[nodiscard]] bool hasPending() const { return !pending_.empty(); }
    // Needs a pending evaluation: the caller checks hasPending() first, as front() of an empty
    // deque is undefined.
    web::WebView::EvaluationCompletion takeOldestCompletion();
    [[nodiscard]] const std::vector<headless::Load>& loads() const { return loads_; }
    [[nodiscard]] std::vector<std::string> pendingScripts() const;

private:
    struct Evaluation {
        std::string script;
        web::WebView::EvaluationCompletion completion;
    };

    web::WebView& webView_;
    std::vector<headless::Load> loads_;
    bool showsLoadedPage_ = false;
    std::vector<web::URL> history_;
    // The index of the current entry in history_; meaningless while history_ is empty.
    std::size_t current_ = 0;
    std::deque<Evaluation> pending_;
    bool focused_ = false;
};

// The main thread's tasks, posted from any thread.
class TaskQueue {
public:
    void post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Notified after the lock is released, so that a woken waiter doesn't run straight into a
        // held mutex.
        posted_.notify_all();
    }

    // One at a time, so that a task that throws leaves the ones behind it queued.
    std::size_t runPending() {
        std::size_t ran = 0;
        // The count is taken once, so tasks posted by the running ones wait for the next call and
        // a task that reposts itself can't loop here forever. With three queued and the first
        // posting a fourth, three run and 3 is returned.
        for (std::size_t waiting = size(); ran < waiting; ++ran) {
            std::function<void()> task;
            {
                const std::lock_guard lock(mutex_);
                // The queue can be shorter than counted, since a task may itself call runPending
                // and drain the rest.
                if (tasks_.empty()) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Called without the lock, because a task may post another and the mutex isn't
            // recursive. An empty function is skipped but still counted.
            if (task) task();
        }
        return ran;
    }

    // Until a task is queued or `deadline` has come.
    void waitForTask(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate makes a task queued before the wait return at once, and keeps a spurious
        // wake-up from ending it early.
        posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); });
    }

private:
    std::size_t size() {
        const std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

// Never destroyed, as the worker pool: its threads are never joined, and one may hand back a task
// while the process exits.
TaskQueue& mainThreadTasks() {
    static auto& queue = *new TaskQueue;
    return queue;
}

class NoWindowPeer final : public WindowPeer {
public:
    void setRootView(ViewPeer* /*view*/) override {}
    void show() override {}
};

// The page is shown at once, so that the driver can post its messages; its navigation is not played.
void HeadlessWebViewPeer::loadHTMLString(const std::string& html, const std::optional<web::URL>& baseURL) {
    loads_.push_back({html, baseURL, std::nullopt});
    showsLoadedPage_ = true;
    // Passes true, where the moves through the history pass false. The history itself is left
    // alone.
    PlatformAccess::didCommitNavigation(webView_, true);
}

void HeadlessWebViewPeer::loadRequest(const web::URL& url) {
    // Only recorded: nothing commits until the driver calls finishNavigation, which may name
    // another address.
    loads_.push_back({"", std::nullopt, url});
}

void HeadlessWebViewPeer::evaluateJavaScript(const std::string& script,
                                             web::WebView::EvaluationCompletion completion) {
    pending_.push_back({script, std::move(completion)});
}

std::optional<web::URL> HeadlessWebViewPeer::url() const {
    if (history_.empty()) return std::nullopt;
    return history_[current_];
}

void HeadlessWebViewPeer::goBack() {
    if (!canGoBack()) return;
    --current_;
    showsLoadedPage_ = false;
    PlatformAccess::didCommitNavigation(webView_, false);
}

void HeadlessWebViewPeer::goForward() {
    if (!canGoForward()) return;
    ++current_;
    showsLoadedPage_ = false;
    PlatformAccess::didCommitNavigation(webView_, false);
}

void HeadlessWebViewPeer::navigated(const web::URL& address) {
    // A new page drops the entries ahead of the current one. With A, B, C and current_ at B (1),
    // going to D erases from index 2 and leaves A, B, D with current_ 2. The check matters because
    // begin() + 1 would lie past the end of an empty history.
    if (!history_.empty()) history_.erase(history_.begin() + std::ptrdiff_t(current_ + 1), history_.end());
    history_.push_back(address);
    current_ = history_.size() - 1;
    showsLoadedPage_ = false;
    PlatformAccess::didCommitNavigation(webView_, false);
}

web::FrameInfo HeadlessWebViewPeer::mainFrame() const {
    if (showsLoadedPage_ || history_.empty()) return {true, {}};
    return {true, web::SecurityOrigin::of(history_[current_])};
}

web::WebView::EvaluationCompletion HeadlessWebViewPeer::takeOldestCompletion() {
    auto completion = std::move(pending_.front().completion);
    pending_.pop_front();
    return completion;
}

std::vector<std::string> HeadlessWebViewPeer::pendingScripts() const {
    std::vector<std::string> scripts;
    for (const auto& evaluation : pending_) scripts.push_back(evaluation.script);
    return scripts;
}

}  // namespace

std::unique_ptr<ViewPeer> HeadlessBackend::makeView(ui::View& /*view*/) {
    return std::make_unique<NoViewPeer>();
}

std::unique_ptr<WebViewPeer> HeadlessBackend::makeWebView(
    web::WebView& webView, const web::WebViewConfiguration& /*configuration*/) {
    return std::make_unique<HeadlessWebViewPeer>(webView);
}

std::unique_ptr<UserContentPeer> HeadlessBackend::makeUserContent(
    web::UserContentController& /*controller*/) {
    return std::make_unique<NoUserContentPeer>();
}

std::unique_ptr<WindowPeer> HeadlessBackend::makeWindow(ui::Window& /*window*/, ui::Rect /*frame*/) {
    return std::make_unique<NoWindowPeer>();
}

void HeadlessBackend::present(ui::ViewController& presenter, ui::ViewController& controller, bool animated) {
    transitions_.push_back({headless::Transition::Kind::present, presenter.weak_from_this(),
                            controller.weak_from_this(), animated});
    if (web::WebView* webView = firstWebView(*controller.view())) PlatformAccess::peer(*webView).focus();
}

void HeadlessBackend::dismiss(ui::ViewController& presenter, ui::ViewController& controller, bool animated) {
    transitions_.push_back({headless::Transition::Kind::dismiss, presenter.weak_from_this(),
                            controller.weak_from_this(), animated});
}

void HeadlessBackend::runOnMainThread(std::function<void()> task) {
    mainThreadTasks().post(std::move(task));
}

}  // namespace veltrane::internal

namespace veltrane::headless {
namespace {

using internal::PlatformAccess;

// Null when the web view's peer was made by another backend; the callers then return false or an
// empty result. The const_cast is there because the peer is reached through a non-const reference.
internal::HeadlessWebViewPeer* headlessPeer(const web::WebView& webView) {
    return dynamic_cast<internal::HeadlessWebViewPeer*>(
        &PlatformAccess::peer(const_cast<web::WebView&>(webView)));
}

bool answer(web::WebView& webView, std::optional<web::ScriptValue> value, std::optional<web::Error> error) {
    auto* peer = headlessPeer(webView);
    if (!peer || !peer->hasPending()) return false;
    // Held to the end of the call, as the completion may drop the last other reference to the web
    // view.
    const auto keep = PlatformAccess::keepAlive(webView);
    // Taken off the queue before it is called, so a completion that evaluates another script or
    // answers the next one finds the queue already advanced. An empty completion still uses up its
    // turn and returns true.
    const auto completion = peer->takeOldestCompletion();
    if (completion) completion(std::move(value), std::move(error));
    return true;
}

}  // namespace

void install() {
    internal::installBackend(std::make_shared<internal::HeadlessBackend>());
}

web::FrameInfo mainFrame(const web::WebView& webView) {
    const auto* peer = headlessPeer(webView);
    return peer ? peer->mainFrame() : web::FrameInfo{};
}

// Sends the message as coming from the main frame of the page now shown.
bool postScriptMessage(web::WebView& webView, std::string_view name, web::ScriptValue body) {
    return postScriptMessage(webView, name, std::move(body), mainFrame(webView));
}

bool postScriptMessage(web::WebView& webView, std::string_view name, web::ScriptValue body,
                       web::FrameInfo frame) {
    if (!headlessPeer(webView)) return false;
    const auto keep = PlatformAccess::keepAlive(webView);
    return PlatformAccess::receive(*webView.configuration().userContentController,
                                   {std::string(name), std::move(body), std::move(frame)});
}

// Plays a whole successful navigation in order: start, commit (inside navigated), finish. A
// refused address returns false before any callback runs or the history changes.
bool finishNavigation(web::WebView& webView, const web::URL& address) {
    auto* peer = headlessPeer(webView);
    if (!peer || !PlatformAccess::allowsNavigation(address.absoluteString())) return false;
    const auto keep = PlatformAccess::keepAlive(webView);
    PlatformAccess::didStartProvisionalNavigation(webView);
    peer->navigated(address);
    PlatformAccess::didFinish(webView);
    return true;
}

// Starts and fails without a commit, so the history and the page shown stay as they were.
bool failProvisionalNavigation(web::WebView& webView, const web::Error& error) {
    if (!headlessPeer(webView)) return false;
    const auto keep = PlatformAccess::keepAlive(webView);
    PlatformAccess::didStartProvisionalNavigation(webView);
    PlatformAccess::didFailProvisionalNavigation(webView, error);
    return true;
}

bool terminateWebProcess(web::WebView& webView) {
    if (!headlessPeer(webView)) return false;
    PlatformAccess::webContentProcessDidTerminate(webView);
    return true;
}

bool answerScriptEvaluation(web::WebView& webView, web::ScriptValue value) {
    return answer(webView, std::move(value), std::nullopt);
}

bool failScriptEvaluation(web::WebView& webView, web::Error error) {
    return answer(webView, std::nullopt, std::move(error));
}

std::vector<Load> loads(const web::WebView& webView) {
    const auto* peer = headlessPeer(webView);
    return peer ? peer->loads() : std::vector<Load>{};
}

std::vector<std::string> pendingScripts(const web::WebView& webView) {
    const auto* peer = headlessPeer(webView);
    return peer ? peer->pendingScripts() : std::vector<std::string>{};
}

std::size_t runPendingTasks() {
    return internal::mainThreadTasks().runPending();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    runPendingTasks();
    return internal::runLoopUntil(done, timeout, [](std::chrono::steady_clock::time_point wakeBy) {
        internal::mainThreadTasks().waitForTask(wakeBy);
        runPendingTasks();
    });
}

std::shared_ptr<ui::Window> adoptWindow() {
    return PlatformAccess::adoptWindow(std::make_unique<internal::NoWindowPeer>());
}

bool hasKeyboardFocus(const web::WebView& webView) {
    const auto* peer = headlessPeer(webView);
    return peer != nullptr && peer->isFocused();
}

void setToolkitLook(bool prefersDark, std::string fontFamily) {
    if (const auto backend = std::dynamic_pointer_cast<internal::HeadlessBackend>(internal::backend())) {
        backend->setToolkitLook({prefersDark, std::move(fontFamily)});
    }
}

// A copy of what the installed backend recorded, or nothing when that backend is of another kind.
std::vector<Transition> transitions() {
    const auto backend = std::dynamic_pointer_cast<const internal::HeadlessBackend>(internal::backend());
    return backend ? backend->transitions() : std::vector<Transition>{};
}

}  // namespace veltrane::headless
