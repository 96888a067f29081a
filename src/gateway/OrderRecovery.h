// The one recovery of an order whose authorization's outcome is not known: query it, and reverse
// it when the gateway has authorized it, unless the app may already have been told it was approved.
// Used after a timed-out authorization and by the journal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "veltrane/Veltrane.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane::internal {

// Whether the app may already have been told that the order (store ID, order number) was approved,
// by another attempt of it: such an order is never reversed. The journal, above this floor, answers.
using ApprovalCheck = std::function<bool(const std::string& storeID, const std::string& orderNo)>;

// Makes `check` what the timeout recoveries of authorizations on the calling thread ask
// (recoverTimedOutAuthorization) while the scope lives. Scopes nest.
class ApprovalCheckScope {
public:
    explicit ApprovalCheckScope(ApprovalCheck check);
    ~ApprovalCheckScope();
    ApprovalCheckScope(const ApprovalCheckScope&) = delete;
    ApprovalCheckScope& operator=(const ApprovalCheckScope&) = delete;

    // The check of the innermost scope on the calling thread; none outside every scope.
    static const ApprovalCheck* current();

private:
    ApprovalCheck check_;
    ApprovalCheckScope* previous_;
};

struct OrderRecovery {
    std::shared_ptr<VeltraneReturnArgs> status;    // the query's record
    std::shared_ptr<VeltraneReturnArgs> reversal;  // the reversal's record; null when none was sent
    bool approvedBefore = false;                   // authorized, and not reversed: approved before
    // The order was authorized and the gateway accepted its reversal.
    [[nodiscard]] bool reversed() const;
};

// What follows a query of an order whose authorization's outcome is unknown, with its console line
// ("order is not auth", "order is auth", then "order approved before, not reversed" when
// `approvedBefore`, when given, says the app may have seen its approval).
enum class AfterQuery { notAuthorized, approvedBefore, reverse };
AfterQuery afterQuery(const VeltraneReturnArgs& status, const VeltraneParams& request,
                      const ApprovalCheck& approvedBefore);

// Queries the order of `request` with `client` and, when it stands authorized (or captured) and
// `approvedBefore` (when given) does not say the app may have seen its approval, reverses it:
// `request.transType` is set for each exchange. Prints "order is auth" or "order is not auth".
// Once, no retries; not answerable to a cancellation of the caller's.
OrderRecovery queryThenReverse(Veltrane& client, VeltraneParams& request,
                               const ApprovalCheck& approvedBefore = {});

}  // namespace veltrane::internal
