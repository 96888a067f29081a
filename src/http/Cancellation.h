#pragma once

#include "veltrane/http/Transport.h"

namespace veltrane::internal {

// Makes `cancellation` the one that the exchanges on the calling thread answer to
// (http::exchangeCancelled) while the scope lives; none makes them answer to nothing. The previous
// one comes back at scope end, so scopes nest.
class CancellationScope {
public:
    explicit CancellationScope(const http::Cancellation* cancellation) noexcept;
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    const http::Cancellation* previous_;
};

}  // namespace veltrane::internal
