#include "platform/Backend.h"

#include <utility>

#include "platform/headless/HeadlessBackend.h"

namespace veltrane::internal {
namespace {

std::shared_ptr<Backend>& installed() {
    static std::shared_ptr<Backend> backend = std::make_shared<HeadlessBackend>();
    return backend;
}

}  // namespace

Backend& backend() {
    return *installed();
}

void installBackend(std::shared_ptr<Backend> backend) {
    if (backend) installed() = std::move(backend);
}

}  // namespace veltrane::internal
