#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace veltrane::internal {

// A task for the main thread once a delay has passed, unless it is cancelled first: the deadline of
// something the page should do (a script's answer). The delay is kept by one thread of the SDK's
// own for the whole process; the task runs on the main thread of the backend installed when the
// deadline was set. Set, cancelled and destroyed on the main thread; destroying it cancels it.
class PageDeadline {
public:
    PageDeadline() = default;
    PageDeadline(std::chrono::milliseconds delay, std::function<void()> task);
    ~PageDeadline();
    PageDeadline(PageDeadline&&) noexcept = default;
    PageDeadline& operator=(PageDeadline&& other) noexcept;
    PageDeadline(const PageDeadline&) = delete;
    PageDeadline& operator=(const PageDeadline&) = delete;

    // The task will not run (nothing when it has run already, or there is none).
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// How long the return page's returnRST() may take before the payment ends as unknown, for the whole
// process: 20 s unless set. The setter, for tests, returns the previous value. Thread-safe.
std::chrono::milliseconds returnPageDeadline();
std::chrono::milliseconds setReturnPageDeadline(std::chrono::milliseconds deadline);

}  // namespace veltrane::internal
