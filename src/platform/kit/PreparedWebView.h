#pragma once

#include <functional>
#include <optional>
#include <utility>

// The toolkit-free half of web::prepareWebProcess: a web view made ahead of the next one, its
// engine's process started by loading an empty document. Once wanted, one is made; the first web
// view made after its load has finished takes it; once a web view is gone another is made in its
// place; one whose process died is dropped, and the next web view starts a process of its own.
// Main thread only.
namespace veltrane::internal {

// `Parts` is what an engine's web view is made of (its widget, its page...).
template <class Parts>
class PreparedWebView {
public:
    PreparedWebView() = default;
    virtual ~PreparedWebView() = default;
    PreparedWebView(const PreparedWebView&) = delete;
    PreparedWebView& operator=(const PreparedWebView&) = delete;

    void want() {
        wanted_ = true;
        make();
    }

    // The parts, for the caller to own, once the empty document has loaded; none before.
    std::optional<Parts> take() {
        if (!ready_) return std::nullopt;
        ready_ = false;
        auto parts = std::exchange(parts_, std::nullopt);
        handOver(*parts);
        return parts;
    }

    // A web view is gone: another is made in its place, from the loop (this may run inside one of
    // the engine's callbacks).
    void webViewGone() {
        if (wanted_ && !parts_) later([this] { make(); });
    }

    [[nodiscard]] bool isReady() const { return ready_; }

protected:
    // Makes the parts and starts loading the empty document; the engine's signals then call loaded
    // or terminated.
    virtual Parts start() = 0;
    // Ends the wait of parts that a web view takes: its signals are disconnected.
    virtual void handOver(Parts& parts) = 0;
    // Releases the parts of a process that died.
    virtual void discard(Parts parts) = 0;
    // Runs `task` from the main loop, later.
    virtual void later(std::function<void()> task) = 0;

    void loaded() { ready_ = parts_.has_value(); }
    void terminated() {
        ready_ = false;
        if (auto dead = std::exchange(parts_, std::nullopt)) discard(std::move(*dead));
    }

private:
    void make() {
        if (!wanted_ || parts_) return;
        parts_ = start();
    }

    bool wanted_ = false;
    std::optional<Parts> parts_;
    bool ready_ = false;
};

}  // namespace veltrane::internal
