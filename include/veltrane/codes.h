#pragma once

#include <string_view>

// Every code that `VeltraneReturnArgs::retcode` can carry from the SDK itself. Any other value is
// the gateway's own code. docs/codes.md says which operation gives each and what an app should do.
//
// Threads: constants.
// Ownership: static texts.
// Errors: these are the errors; veltrane::outcome (Outcome.h) says what each means for the order.
// Kept names: the codes' values ("00", "TO", "A0001" ...) are the system's; the k* names are the
// SDK's own.
// Example:
//     if (record->retcode == veltrane::codes::kTimedOut) coordinator.recoverPayments();
namespace veltrane::codes {

// The operation succeeded (the gateway approved, or a local check passed).
inline constexpr std::string_view kSuccess = "00";
// The exchange timed out; for an authorization, the recovery did not reverse the order.
inline constexpr std::string_view kTimedOut = "TO";
// The exchange failed for any other reason (refused, reset, TLS, a malformed or empty address).
inline constexpr std::string_view kTransportFailed = "04";
// No usable answer: no reply body, or a reply without "retCode".
inline constexpr std::string_view kNoUsableAnswer = "05";
// The authorization timed out; the order was found authorized and was reversed.
inline constexpr std::string_view kReversedAfterTimeout = "07";

// The configuration has a merchant without "CVC2", or with one that is not a boolean.
inline constexpr std::string_view kNoCvc2Setting = "A0001";
// No merchant entry for the request's store ID: nothing is sent.
inline constexpr std::string_view kNoMerchantEntry = "A0002";
// The merchant entry has no currency (or one that is not a text).
inline constexpr std::string_view kNoCurrency = "A0003";
// `depositFlag` is empty.
inline constexpr std::string_view kNoDepositFlag = "A0004";
// `depositFlag` is neither "0" nor "1".
inline constexpr std::string_view kBadDepositFlag = "A0005";
// `language` is empty.
inline constexpr std::string_view kNoLanguage = "A0006";
// `language` is neither "1" nor "2".
inline constexpr std::string_view kBadLanguage = "A0007";
// `orderNo` is empty.
inline constexpr std::string_view kNoOrderNumber = "A0008";
// `orderNo` has 20 characters or more.
inline constexpr std::string_view kOrderNumberTooLong = "A0009";
// The merchant entry has no installment list.
inline constexpr std::string_view kNoInstallmentList = "A0010";
// The installment choice `e03` is not in the merchant's installment list.
inline constexpr std::string_view kInstallmentNotOffered = "A0011";
// `amount` is empty.
inline constexpr std::string_view kNoAmount = "A0012";
// A TWD `amount` has fewer than 3 characters.
inline constexpr std::string_view kAmountTooShort = "A0013";
// A TWD `amount` does not end in "00".
inline constexpr std::string_view kAmountNotWhole = "A0014";
// `queryFlag` is empty.
inline constexpr std::string_view kNoQueryFlag = "A0015";
// `transType` is empty.
inline constexpr std::string_view kNoTransType = "A0017";
// `storeID` is empty: nothing is sent.
inline constexpr std::string_view kNoStoreId = "A0020";
// A token payment without a transaction token: nothing is sent.
inline constexpr std::string_view kNoTrxToken = "A0022";
// A token payment without a card expiry: nothing is sent.
inline constexpr std::string_view kNoExpiration = "A0024";
// There is no ToolKitConf.json in the app's main bundle.
inline constexpr std::string_view kNoConfiguration = "A0026";
// A transaction token was asked for, and the merchant's settings do not allow tokens.
inline constexpr std::string_view kTokensNotAllowed = "C0001";

// Codes of the SDK's own (no gateway or check gives them).
// The payment page template is missing from the SDK's or the app's bundle, or is not UTF-8 text:
// nothing was shown.
inline constexpr std::string_view kPageTemplateUnavailable = "V0001";
// The recovery journal's database, or a file of an earlier journal, could not be read
// (AppCoordinator::recoverPayments): it was left in place for a person to look at, and nothing in it
// was settled. The record's resultCode says why and `file` names it.
inline constexpr std::string_view kJournalEntryDamaged = "V0002";
// The recovery journal entry of an authorization could not be made durable (no journal directory
// could be made, the disk is full, ...): nothing was sent.
inline constexpr std::string_view kJournalUnavailable = "V0003";
// A payment's store ID, order number, amount, currency or transaction type is not UTF-8 text: nothing
// was sent.
inline constexpr std::string_view kOrderFieldNotText = "V0004";
// The gateway's page could not be shown: the authorization's reply named a redirect address that
// forms no URL, that the web view refuses, or without a check token. The order may wait at the
// gateway: the outcome is unknown and the journal entry stays for recovery.
inline constexpr std::string_view kChallengeNotShown = "V0005";
// The return page did not give its result in time (or the app cancelled the payment while it was
// on the gateway's pages): the outcome is unknown and the journal entry stays for recovery.
inline constexpr std::string_view kReturnPageTimedOut = "V0006";
// VeltraneWebViewController::show() refused: the controller's payment is still under way. That
// payment goes on; nothing of the new page was sent.
inline constexpr std::string_view kPaymentInFlight = "V0007";
// The recovery journal could not be opened now (AppCoordinator::recoverPayments), for a passing
// cause such as running out of file descriptors: nothing was settled; recover again later.
inline constexpr std::string_view kJournalNotOpened = "V0008";

}  // namespace veltrane::codes
