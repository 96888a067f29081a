/*
 * Pins the state in which the two plain records, the payment request and its outcome, start life,
 * and the text codes of two of the request's enums. The static assertions are settled while
 * compiling and the rest at run time, with no gateway or controller involved. Code that fills or
 * reads these records can rely on the values checked here: a field nobody has set reads as empty
 * text or false. The enum checks go both ways, from text to enumerator and back.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"

namespace veltrane {
namespace {

// A record handed to an asynchronous operation is moved, not copied with its card data: a copy
// constructor alone (the virtual destructor suppresses the implicit moves) is never noexcept.
static_assert(std::is_nothrow_move_constructible_v<VeltraneParams>);
// Assignment needs its own check: a class that declares a move constructor but no move assignment
// cannot be assigned at all, and one that falls back to copying its strings is not noexcept.
static_assert(std::is_nothrow_move_assignable_v<VeltraneParams>);

// The record is const and has no initializer, which compiles only if the class gives its plain
// bool a starting value itself.
TEST(VeltraneParams, NewRecordHasEmptyTextsXAndNoCvc2Flag) {
    const VeltraneParams params;
    // The list holds addresses, so the loop looks at the record's own strings and copies none. A
    // text field added to the record is not covered until it is listed here.
    for (const std::string* field :
         {&params.transType,    &params.storeID,       &params.orderNo,    &params.amount,
          &params.depositFlag,  &params.orderDesc,     &params.language,   &params.tokenFlag,
          &params.currency,     &params.creditCard,    &params.expiration, &params.cvc,
          &params.installment,  &params.redeemRewards, &params.trxToken,   &params.trxTokenFlag,
          &params.verifyReqURL, &params.otherReqURL,   &params.e60,        &params.e61,
          &params.queryFlag}) {
        EXPECT_TRUE(field->empty());
    }
    // Kept out of the loop because its default is not empty.
    EXPECT_EQ(params.e03, "x");
    EXPECT_FALSE(params.cvc2Flag);
}

// Parsing compares the whole text and does not go through a number: " 1" and "01" would both
// convert to 1, yet both give no language.
TEST(VeltraneParams, LanguageCodes) {
    using L = VeltraneParams::Language;
    const struct {
        const char* code;
        std::optional<L> language;
    } cases[] = {{"1", L::TraditionalChinese}, {"2", L::English},    {"0", std::nullopt}, {"3", std::nullopt},
                 {"", std::nullopt},           {" 1", std::nullopt}, {"01", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VeltraneParams::languageFromRawValue(c.code), c.language);
    }
    // The way back, so that a parsed code can be written out again unchanged.
    EXPECT_EQ(VeltraneParams::rawValue(L::English), "2");
    EXPECT_EQ(VeltraneParams::rawValue(L::TraditionalChinese), "1");
}

// The valid range differs from the language codes: "0" is a value here and none there, while "2"
// is a language but no token flag. Empty text gives no flag; it does not fall back to Disable.
TEST(VeltraneParams, TokenFlagCodes) {
    using T = VeltraneParams::TokenFlag;
    const struct {
        const char* code;
        std::optional<T> flag;
    } cases[] = {{"1", T::Enable}, {"0", T::Disable}, {"2", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VeltraneParams::tokenFlagFromRawValue(c.code), c.flag);
    }
    EXPECT_EQ(VeltraneParams::rawValue(T::Disable), "0");
    EXPECT_EQ(VeltraneParams::rawValue(T::Enable), "1");
}

// Empty text is how a reader of this record tells that the gateway sent nothing for a field.
TEST(VeltraneReturnArgs, NewRecordHasEmptyTextsAndFalseFlags) {
    const VeltraneReturnArgs r;
    for (const std::string* field : {&r.retcode,
                                     &r.resultCode,
                                     &r.redirectUrl,
                                     &r.checktoken,
                                     &r.trxToken,
                                     &r.Expiry,
                                     &r.authCode,
                                     &r.authRRN,
                                     &r.orderstatus,
                                     &r.approveamount,
                                     &r.depositamount,
                                     &r.credamount,
                                     &r.orderdate,
                                     &r.paybatchnumber,
                                     &r.capDate,
                                     &r.credbatchnumber,
                                     &r.credcode,
                                     &r.credRRN,
                                     &r.creddate,
                                     &r.token,
                                     &r.eci,
                                     &r.authhostdate,
                                     &r.authhosttime,
                                     &r.redemordernum,
                                     &r.redem_discount_point,
                                     &r.redem_discount_amount,
                                     &r.redem_purchase_amount,
                                     &r.redem_balance_point,
                                     &r.cavv,
                                     &r.MaskPan,
                                     &r.payWay,
                                     &r.currency,
                                     &r.transportError}) {
        EXPECT_TRUE(field->empty());
    }
    EXPECT_FALSE(r.isAE);
    EXPECT_FALSE(r.CVC2);
}

}  // namespace
}  // namespace veltrane
