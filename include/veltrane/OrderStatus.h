#pragma once

#include <string_view>

#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

namespace veltrane {

// The values of `orderstatus` (reply key "R05") that a query reports for an order.
namespace orderstatus {
inline constexpr std::string_view kPending =
    "01";  // waiting for the cardholder's answer on the gateway's page
inline constexpr std::string_view kAuthorized = "02";  // paid: authorized
inline constexpr std::string_view kCaptured = "03";    // paid: authorized and captured
inline constexpr std::string_view kDeclined = "06";
inline constexpr std::string_view kReversed = "09";

// Whether `status` is of an order that is paid: authorized or captured. Every other value, the
// empty one included, is an order that is not.
[[nodiscard]] constexpr bool isPaid(std::string_view status) {
    return status == kAuthorized || status == kCaptured;
}
}  // namespace orderstatus

// The record of an operation that reports an order's state rather than a payment's: a query's
// (Veltrane::query, AppCoordinator::query, queryAsync) and a recovery's (RecoveredPayment). Its
// fields are those of every record; outcome() reads its `orderstatus` where a payment's record is
// read by `retcode` alone. Reach it with std::dynamic_pointer_cast<OrderStatusRecord>(result).
//
// Threads: a plain value; one thread at a time, as every record.
// Ownership: shared, as every record.
// Errors: a query that failed is the record of its code (TO, 04, A0020, ...), read as any other.
// Kept names: the inherited fields; OrderStatusRecord, keepsPayment and orderstatus::* are the SDK's own.
// Example (docs/integration.md):
//     coordinator.query(status);  // the delegate's record: paid when outcome() says approved
//     if (veltrane::outcome(*record) == veltrane::Outcome::approved) shipTheGoods();
class VELTRANE_EXPORT OrderStatusRecord : public VeltraneReturnArgs {
public:
    // Whether the SDK leaves a paid order paid: a query's always; a recovery's only when the app may
    // have had its approval (RecoveredPayment::approvedBefore), since any other it reverses.
    [[nodiscard]] virtual bool keepsPayment() const { return true; }
};

}  // namespace veltrane
