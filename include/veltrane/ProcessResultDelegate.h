// The app's receiver of result records, and the process-wide receiver of the hosted page's results.
#pragma once

#include <memory>

#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

namespace veltrane {

// The app's receiver of result records: called on the main thread, or for a blocking direct
// operation on the thread that called it.
class VELTRANE_EXPORT ProcessResultDelegate {
public:
    virtual ~ProcessResultDelegate() = default;
    virtual void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) = 0;
};

// The process-wide receiver of the hosted page's results: the delegate of the latest page launch
// whose check passed, until the next launch (or the app) replaces it. Held strongly. Starts empty.
// Thread-safe.
VELTRANE_EXPORT std::shared_ptr<ProcessResultDelegate> delegate2();
// Returns the receiver it replaces.
VELTRANE_EXPORT std::shared_ptr<ProcessResultDelegate> setDelegate2(std::shared_ptr<ProcessResultDelegate> delegate);

}  // namespace veltrane
