// Where a page's result goes: delegate2, the receiver of the latest page launch.
#pragma once

#include <memory>

#include "veltrane/ProcessResultDelegate.h"
#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane::internal {

// Hands a page's result to delegate2(), with the lines "retrieveVeltraneResult", its retcode and
// resultCode, and whether delegate2 is set. The delivery of the hosted page (ViewController) and of
// AppCoordinator::retrieveVeltraneResult; the embedded controller answers its own delegate instead.
void deliverPageResult(std::shared_ptr<VeltraneReturnArgs> vlrtn);

}  // namespace veltrane::internal
