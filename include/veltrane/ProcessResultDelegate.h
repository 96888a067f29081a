// The app's receiver of result records, and the process-wide receiver of the hosted page's results.
#pragma once

#include <memory>

#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

namespace veltrane {

// The app's receiver of result records.
//
// Threads: called on the main thread, or for a blocking direct operation on the thread that
// called it.
// Ownership: the app's; a coordinator, delegate2 and a non-blocking operation hold it strongly.
// Errors: the SDK calls it with every outcome, failures included; what it throws is the app's.
// Kept names: ProcessResultDelegate, getProcessResult, delegate2; setDelegate2 is the SDK's own.
// Example (docs/integration.md):
//     void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> result) override {
//         if (const auto recovered = std::dynamic_pointer_cast<veltrane::RecoveredPayment>(result)) ...
//     }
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
VELTRANE_EXPORT std::shared_ptr<ProcessResultDelegate> setDelegate2(
    std::shared_ptr<ProcessResultDelegate> delegate);

}  // namespace veltrane
