#include "platform/kit/RunLoop.h"

#include <algorithm>
#include <exception>
#include <string>

#include "veltrane/console.h"

namespace veltrane::internal {

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  const std::function<void(std::chrono::steady_clock::time_point wakeBy)>& turn) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool finished = done();
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        turn(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
        finished = done();
    }
    return finished;
}

void runGuarded(const std::function<void()>& task, std::string_view backend) {
    try {
        if (task) task();
    } catch (const std::exception& error) {
        console::print(std::string(backend) + ": a main-thread task threw:", error.what());
    } catch (...) {
        console::print(std::string(backend) + ": a main-thread task threw");
    }
}

}  // namespace veltrane::internal
