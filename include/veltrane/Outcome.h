#pragma once

#include <functional>
#include <string_view>

#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

// A typed reading of a result record beside its system fields, which stay as they are.
//
// Threads: thread-safe; plain functions of their input.
// Ownership: values, and texts of the library's own that live as long as the process.
// Errors: none: every `retcode`, an empty or unknown one included, has an outcome and a description.
// Kept names: none; Outcome, outcome, name and describe are the SDK's own, reading the kept
// `retcode` and `redirectUrl`.
// Example (docs/integration.md):
//     const auto outcome = veltrane::outcome(*checkout->outcome);  // from retcode alone
//     std::cout << veltrane::name(outcome) << "\n";
namespace veltrane {

enum class Outcome {
    approved,          // the payment went through: hand over the goods
    declined,          // the gateway answered and did not approve: nothing is charged
    challengePending,  // "00" with a redirect address: the cardholder's answer on the gateway's page comes
                       // next
    unknown,           // the SDK is recovering or could not learn the outcome (or the order still waits
                       // for the cardholder): do not hand over the goods, do not charge again; query the
                       // order
    refusedBeforeSending,  // a local check failed (or the SDK could not run): nothing was sent
    cancelled,             // the page ended before any payment started (the customer closed it, or the
                           // app dismissed it): nothing was sent. No record says it, so outcome() never
                           // gives it; the page-end notices do (ViewController::PageEnded)
    recovered,             // a timed-out authorization was found authorized and reversed: nothing is charged
};

// A payment's record is decided from `retcode` alone (and `redirectUrl` for "00"), never from
// `resultCode`: a reply without a code can carry any `resultCode`. An empty `retcode` is unknown.
// Any code that is not the SDK's own is the gateway's: declined.
// A record of an order's state (an OrderStatusRecord: a query's, a recovery's RecoveredPayment) is
// decided by its order's status once the gateway answered "00": authorized or captured is approved
// (paid; unknown for a recovery's record without approvedBefore, whose order the next recovery
// reverses), pending or no status unknown, any other status (declined, reversed, ...) declined; a
// gateway's code (an unknown order among them) is declined, and the SDK's codes read as above.
// Thread-safe.
[[nodiscard]] VELTRANE_EXPORT Outcome outcome(const VeltraneReturnArgs& result);

// The notice of a payment page's end (AppCoordinator::pageEnded, the page controllers'
// setPageEnded): called once per page on the main thread, whatever ended it, with the outcome of
// the record the page delivered (see outcome()), or Outcome::cancelled when it ended before any
// payment started, or Outcome::unknown when it ended without a record while a payment was under way.
using PageEnded = std::function<void(Outcome outcome)>;

// The outcome's name as written above ("approved", "challengePending", ...).
[[nodiscard]] VELTRANE_EXPORT std::string_view name(Outcome outcome);

// What `code` (a `retcode`) means and what the app should do, for the app's developer and its logs,
// as docs/codes.md says it: one text for each of the SDK's codes and each of the sandbox gateway's;
// for any other, what a gateway's own code means. Never empty. Not for customers: customerMessage.
[[nodiscard]] VELTRANE_EXPORT std::string_view describe(std::string_view code);

// What to tell the customer of `outcome`, short and kind, in the page's `language`: never a code or
// a digit (docs/codes.md, "What the customer reads"). Never empty. Thread-safe.
[[nodiscard]] VELTRANE_EXPORT std::string_view customerMessage(Outcome outcome,
                                                               VeltraneParams::Language language);

}  // namespace veltrane
