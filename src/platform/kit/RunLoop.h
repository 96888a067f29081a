#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "veltrane/export.h"

// The toolkit-free half of a backend's main loop.
namespace veltrane::internal {

// Runs the main loop, one `turn` at a time, until `done` returns true or `timeout` has passed, and
// returns what `done` said last. `done` is asked first, then after each turn. A turn handles what
// has come and waits for more no later than the time it is given: `timeout`'s end, at most 10 ms on.
VELTRANE_EXPORT bool runLoopUntil(
    const std::function<bool()>& done, std::chrono::milliseconds timeout,
    const std::function<void(std::chrono::steady_clock::time_point wakeBy)>& turn);

// Runs a main-thread task from a toolkit's loop: nothing may unwind through the toolkit's frames, so
// what the task throws becomes a console line naming `backend`.
VELTRANE_EXPORT void runGuarded(const std::function<void()>& task, std::string_view backend);

}  // namespace veltrane::internal
