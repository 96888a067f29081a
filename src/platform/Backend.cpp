/*
 * Keeps the current backend in one shared slot, built with a factory that makes headless backends.
 */
#include "platform/Backend.h"

#include <utility>

#include "base/Slot.h"
#include "platform/headless/HeadlessBackend.h"

namespace veltrane::internal {
namespace {

std::shared_ptr<Backend> makeDefaultBackend() {
    return std::make_shared<HeadlessBackend>();
}

constinit Slot<std::shared_ptr<Backend>> installed(&makeDefaultBackend);

}  // namespace

std::shared_ptr<Backend> backend() {
    return installed.get();
}

std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend) {
    // A null argument becomes a new headless backend, so null never reaches the slot.
    return installed.exchange(backend ? std::move(backend) : makeDefaultBackend());
}

}  // namespace veltrane::internal
