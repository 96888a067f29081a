#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace veltrane::internal {

// A process-wide value that the app or a test may replace: the installed transport, console sink,
// bundles, backend, client factory, default clock, delegate2. Guarded by a mutex; holds the default
// from its first use until something is installed. Declare one `constinit` at namespace scope: it
// is then ready before any code runs, whichever translation unit reaches it first.
template <class T>
class Slot {
public:
    using MakeDefault = T (*)();

    // `makeDefault` gives the value on first use; a value-initialised T without one.
    constexpr explicit Slot(MakeDefault makeDefault = [] { return T(); }) noexcept
        : makeDefault_(makeDefault) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // A copy of the value.
    T get() {
        const std::lock_guard lock(mutex_);
        return value();
    }

    // Installs `next` and returns the value it replaces.
    T exchange(T next) {
        const std::lock_guard lock(mutex_);
        return std::exchange(value(), std::move(next));
    }

    // Calls `use` with the value under the lock: nothing replaces the value meanwhile and callers
    // take turns. `use` must not reach the same slot again.
    template <class Use>
    decltype(auto) with(Use&& use) {
        const std::lock_guard lock(mutex_);
        return std::forward<Use>(use)(value());
    }

private:
    T& value() {
        if (!value_) value_.emplace(makeDefault_());
        return *value_;
    }

    std::mutex mutex_;
    std::optional<T> value_;
    MakeDefault makeDefault_;
};

}  // namespace veltrane::internal
