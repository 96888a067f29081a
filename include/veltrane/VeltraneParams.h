#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "veltrane/export.h"

namespace veltrane {

// The payment request. Every text starts empty (an empty text stands for a missing value); codes
// travel as short texts exactly as the gateway and the page expect them. The record checks nothing.
// Operations take it by reference; only the timeout recovery of `Veltrane::auth` (transType) and the
// wallet payment (card data) write into the caller's record. Not thread-safe: one thread at a time;
// the non-blocking operations take a copy, so the caller's record stays the caller's.
//
// Threads: a plain value; one thread at a time (above).
// Ownership: the caller's; the SDK writes into it only where said above.
// Errors: none here: the operations check the fields and answer with a `retcode` (A00xx).
// Kept names: every field, Language, TokenFlag and rawValue; languageFromRawValue and
// tokenFlagFromRawValue are the SDK's own.
// Example (docs/integration.md):
//     veltrane::VeltraneParams order;
//     order.storeID = "SANDBOX-TWD";
//     order.orderNo = "GUIDE-1";  // a new one for every payment
//     order.amount = veltrane::Money::parse("15 TWD")->amountField();
class VELTRANE_EXPORT VeltraneParams {
public:
    // Page language codes for `language`.
    enum class Language { TraditionalChinese, English };
    // Token flag codes for `tokenFlag`.
    enum class TokenFlag { Enable, Disable };

    static std::optional<Language> languageFromRawValue(std::string_view code);
    static std::string_view rawValue(Language language);
    static std::optional<TokenFlag> tokenFlagFromRawValue(std::string_view code);
    static std::string_view rawValue(TokenFlag tokenFlag);

    VeltraneParams() = default;
    // Declared with the virtual destructor, which would otherwise turn every move into a copy.
    VeltraneParams(const VeltraneParams&) = default;
    VeltraneParams(VeltraneParams&&) = default;
    VeltraneParams& operator=(const VeltraneParams&) = default;
    VeltraneParams& operator=(VeltraneParams&&) = default;
    virtual ~VeltraneParams() = default;

    std::string transType;      // T01
    std::string storeID;        // T03; selects the merchant entry
    std::string orderNo;        // T02; 1 to 19 characters
    std::string amount;         // T06
    std::string depositFlag;    // T09; "0" or "1"
    std::string orderDesc;      // T04
    std::string language;       // a Language code; page only
    std::string tokenFlag;      // a TokenFlag code; kept for the app
    std::string currency;       // currency of the order (check token's T05)
    std::string creditCard;     // T13, never printed in clear
    std::string expiration;     // T14, never printed in clear
    std::string cvc;            // E01, never printed in clear
    std::string installment;    // E03
    std::string redeemRewards;  // E04
    std::string trxToken;       // T16, never printed in clear
    std::string trxTokenFlag;   // E55; "1" asks the gateway for a transaction token
    std::string verifyReqURL;   // read by no operation: endpoints come from the configuration
    std::string otherReqURL;    // read by no operation
    std::string e60;            // E60, sent unchanged
    std::string e61;            // E61
    std::string e03 = "x";      // one user-perceived character; "x" means no instalment choice
    bool cvc2Flag = false;      // security-code flag of the embedded page
    std::string queryFlag;      // T10
};

}  // namespace veltrane
