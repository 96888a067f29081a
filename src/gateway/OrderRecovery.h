// The one recovery of an order whose authorization's outcome is not known: query it, and reverse
// it when the gateway has authorized it. Used after a timed-out authorization and by the journal.
#pragma once

#include <memory>

#include "veltrane/Veltrane.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane::internal {

struct OrderRecovery {
    std::shared_ptr<VeltraneReturnArgs> status;    // the query's record
    std::shared_ptr<VeltraneReturnArgs> reversal;  // the reversal's record; null when none was sent
    // The order was authorized and the gateway accepted its reversal.
    [[nodiscard]] bool reversed() const;
};

// Queries the order of `request` with `client` and, when it stands authorized (or captured),
// reverses it: `request.transType` is set for each exchange. Prints "order is auth" or
// "order is not auth". Once, no retries; not answerable to a cancellation of the caller's.
OrderRecovery queryThenReverse(Veltrane& client, VeltraneParams& request);

}  // namespace veltrane::internal
