// One scope for every process-wide value that the SDK lets an app or a test replace.
#pragma once

#include <type_traits>
#include <utility>

namespace veltrane {

// Installs `value` with `install` for the scope's lifetime and puts back what it replaced after.
// `install` is any of the SDK's setters that return the value they replace (setConfigurationKey,
// which answers whether it took the key, is not one: a test clears it with the empty text):
//
//     const Scoped bundle(&Bundle::setMain, directory);
//     const Scoped factory(&installClientFactory, ClientFactory(makeTestClient));
//     const Scoped level(&console::setLevel, console::Level::debug);
//
// Scopes of one value must end in the reverse order of their start, as blocks do.
//
// Threads: as the setter it wraps (the SDK's are thread-safe); a scope is ended where it began.
// Ownership: it holds the replaced value until it puts it back. Not copyable.
// Errors: none.
// Kept names: none.
// Example: above; the guide's app sets its values once, for the process, without a scope.
template <class Value>
class Scoped {
public:
    using Install = Value (*)(Value);

    Scoped(Install install, std::type_identity_t<Value> value)
        : install_(install), previous_(install(std::move(value))) {}
    ~Scoped() { install_(std::move(previous_)); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    // What was installed before the scope began.
    [[nodiscard]] const Value& previous() const { return previous_; }

private:
    Install install_;
    Value previous_;
};

}  // namespace veltrane
