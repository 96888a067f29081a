// The typed reading of a result record, and the descriptions docs/codes.md gives each code.
#include "veltrane/Outcome.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "code_descriptions.inc"
#include "veltrane/OrderStatus.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// The SDK's own codes that mean nothing was sent: its local checks and its own refusals.
bool refusedLocally(std::string_view code) {
    if (code.size() == 5 && (code.starts_with('A') || code.starts_with('C'))) return true;
    return code == codes::kPageTemplateUnavailable || code == codes::kJournalUnavailable ||
           code == codes::kOrderFieldNotText || code == codes::kPaymentInFlight;
}

// A "00" of an order's state: what its status says of the payment. A paid order the SDK is about to
// reverse is not settled yet.
Outcome statusOutcome(const OrderStatusRecord& record) {
    const std::string_view status = record.orderstatus;
    if (orderstatus::isPaid(status)) return record.keepsPayment() ? Outcome::approved : Outcome::unknown;
    if (status.empty() || status == orderstatus::kPending) return Outcome::unknown;
    return Outcome::declined;
}

}  // namespace

Outcome outcome(const VeltraneReturnArgs& result) {
    const std::string_view code = result.retcode;
    if (code == codes::kSuccess) {
        // A query's "00" says only that the gateway knows the order.
        if (const auto* status = dynamic_cast<const OrderStatusRecord*>(&result))
            return statusOutcome(*status);
        return result.redirectUrl.empty() ? Outcome::approved : Outcome::challengePending;
    }
    if (code == codes::kReversedAfterTimeout) return Outcome::recovered;
    if (code.empty() || code == codes::kTimedOut || code == codes::kTransportFailed ||
        code == codes::kNoUsableAnswer || code == codes::kJournalEntryDamaged ||
        code == codes::kChallengeNotShown || code == codes::kReturnPageTimedOut ||
        code == codes::kJournalNotOpened)
        return Outcome::unknown;
    // Only the SDK's own codes are read as refusals; a gateway may have codes that look alike.
    const bool own =
        std::any_of(std::begin(internal::kCodeDescriptions), std::end(internal::kCodeDescriptions),
                    [&](const auto& described) { return described.code == code; });
    if (own && refusedLocally(code)) return Outcome::refusedBeforeSending;
    return Outcome::declined;
}

std::string_view name(Outcome outcome) {
    switch (outcome) {
        case Outcome::approved:
            return "approved";
        case Outcome::declined:
            return "declined";
        case Outcome::challengePending:
            return "challengePending";
        case Outcome::unknown:
            return "unknown";
        case Outcome::refusedBeforeSending:
            return "refusedBeforeSending";
        case Outcome::cancelled:
            return "cancelled";
        case Outcome::recovered:
            return "recovered";
    }
    return "unknown";
}

std::string_view describe(std::string_view code) {
    using Table = std::span<const internal::CodeDescription>;
    for (const Table table :
         {Table(internal::kCodeDescriptions), Table(internal::kSandboxCodeDescriptions)}) {
        for (const auto& described : table) {
            if (described.code == code) return described.text;
        }
    }
    return internal::kGatewayCodeDescription;
}

std::string_view customerMessage(Outcome outcome, VeltraneParams::Language language) {
    const auto& message = internal::kCustomerMessages[static_cast<std::size_t>(outcome)];
    return language == VeltraneParams::Language::TraditionalChinese ? message.traditionalChinese
                                                                    : message.english;
}

}  // namespace veltrane
