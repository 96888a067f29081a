#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/TestSupport.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/sandbox/Sandbox.h"

// What the tests of the SDK against a sandbox gateway share: its merchants, orders for them, and an
// app whose main bundle holds the sandbox's configuration.
namespace veltrane::test {

inline constexpr const char* kSandboxMerchant = "SANDBOX-TWD";       // TWD, no tokens
inline constexpr const char* kSandboxTokenMerchant = "SANDBOX-USD";  // USD, tokens allowed
inline constexpr const char* kSandboxExpiry = "2911";
inline constexpr const char* kSandboxCvc = "987";

// An authorization ("1") of 1500 in the merchant's currency for `orderNo`, with deposit and query
// flags "0" and no card.
inline VeltraneParams sandboxOrder(std::string merchantId, std::string orderNo) {
    VeltraneParams p;
    p.currency = merchantId == kSandboxMerchant ? "TWD" : "USD";
    p.storeID = std::move(merchantId);
    p.orderNo = std::move(orderNo);
    p.amount = "1500";
    p.transType = "1";
    p.depositFlag = "0";
    p.queryFlag = "0";
    return p;
}

// The same order, described "Tea & Cake" (a value the message must escape), paid with `cardNumber`,
// kSandboxExpiry and kSandboxCvc.
inline VeltraneParams sandboxPayment(std::string orderNo, std::string_view cardNumber,
                                     std::string merchantId = kSandboxMerchant) {
    VeltraneParams p = sandboxOrder(std::move(merchantId), std::move(orderNo));
    p.orderDesc = "Tea & Cake";
    p.creditCard = cardNumber;
    p.expiration = kSandboxExpiry;
    p.cvc = kSandboxCvc;
    return p;
}

// A test whose app pays through a sandbox of its own: the console is captured from the start, so
// that the check for card data sees every line, and the sandbox's configuration is in the app's
// main bundle.
class SandboxAppTest : public ::testing::Test {
protected:
    SandboxAppTest() { sandbox_.writeConfiguration(app_.path()); }

    ConsoleCapture console_;
    sandbox::Sandbox sandbox_;
    TempDir app_;
    MainBundleScope bundle_{app_.path()};
};

}  // namespace veltrane::test
