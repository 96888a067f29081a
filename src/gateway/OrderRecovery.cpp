#include "gateway/OrderRecovery.h"

#include <string_view>
#include <utility>

#include "http/Cancellation.h"
#include "veltrane/OrderStatus.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

constexpr std::string_view kTransTypeQuery = "7";
constexpr std::string_view kTransTypeReversal = "9";

thread_local ApprovalCheckScope* innermost = nullptr;

}  // namespace

ApprovalCheckScope::ApprovalCheckScope(ApprovalCheck check) : check_(std::move(check)), previous_(innermost) {
    innermost = this;
}

ApprovalCheckScope::~ApprovalCheckScope() {
    innermost = previous_;
}

const ApprovalCheck* ApprovalCheckScope::current() {
    return innermost != nullptr ? &innermost->check_ : nullptr;
}

bool OrderRecovery::reversed() const {
    return reversal && reversal->retcode == codes::kSuccess;
}

AfterQuery afterQuery(const VeltraneReturnArgs& status, const VeltraneParams& request,
                      const ApprovalCheck& approvedBefore) {
    if (!orderstatus::isPaid(status.orderstatus)) {
        console::print("order is not auth");
        return AfterQuery::notAuthorized;
    }
    console::print("order is auth");
    if (approvedBefore && approvedBefore(request.storeID, request.orderNo)) {
        console::print("order approved before, not reversed");
        return AfterQuery::approvedBefore;
    }
    return AfterQuery::reverse;
}

OrderRecovery queryThenReverse(Veltrane& client, VeltraneParams& request,
                               const ApprovalCheck& approvedBefore) {
    // Never cancelled: after a cancelled authorization this is what finds and undoes the order.
    const CancellationScope recovery(nullptr);
    OrderRecovery result;
    request.transType = kTransTypeQuery;
    result.status = client.query(request);
    const AfterQuery next = afterQuery(*result.status, request, approvedBefore);
    result.approvedBefore = next == AfterQuery::approvedBefore;
    if (next != AfterQuery::reverse) return result;
    request.transType = kTransTypeReversal;
    result.reversal = client.authRev(request);
    return result;
}

}  // namespace veltrane::internal
