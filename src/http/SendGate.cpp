#include "http/SendGate.h"

#include <utility>

namespace veltrane {
namespace {

// Per thread, as the cancellation: the transport is called on the thread of the operation.
thread_local internal::SendGateScope* current = nullptr;

}  // namespace

bool http::exchangeMaySend() {
    internal::SendGateScope* scope = current;
    if (scope == nullptr) return true;
    using Answer = internal::SendGateScope::Answer;
    if (scope->answer_ == Answer::unasked) scope->answer_ = scope->gate_() ? Answer::open : Answer::shut;
    return scope->answer_ == Answer::open;
}

namespace internal {

SendGateScope::SendGateScope(std::function<bool()> gate)
    : gate_(std::move(gate)), previous_(std::exchange(current, this)) {}

SendGateScope::~SendGateScope() {
    current = previous_;
}

}  // namespace internal
}  // namespace veltrane
