#include "http/Cancellation.h"

#include <utility>

namespace veltrane {
namespace {

// Per thread: an asynchronous operation runs its exchanges on one worker thread, and the transport
// is called on that thread, so nothing in between needs to carry the cancellation.
thread_local const http::Cancellation* current = nullptr;

}  // namespace

bool http::exchangeCancelled() noexcept {
    return current != nullptr && current->isCancelled();
}

namespace internal {

CancellationScope::CancellationScope(const http::Cancellation* cancellation) noexcept
    : previous_(std::exchange(current, cancellation)) {}

CancellationScope::~CancellationScope() {
    current = previous_;
}

}  // namespace internal
}  // namespace veltrane
