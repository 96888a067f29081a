// Where a page's result goes: delegate2, the receiver of the latest page launch.
#pragma once

#include <memory>

#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane::internal {

// Hands a page's result to delegate2(), with the lines "retrieveVeltraneResult", its retcode and
// resultCode, and whether delegate2 is set. The one delivery of both page controllers and of
// AppCoordinator::retrieveVeltraneResult.
void deliverPageResult(std::shared_ptr<VeltraneReturnArgs> vlrtn);

}  // namespace veltrane::internal
