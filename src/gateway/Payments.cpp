// The token payment and the wallet entry point: thin steps before auth().
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// The wallet entry point authorizes with fixed card data.
constexpr std::string_view kWalletCardNumber = "4444333322221111";
constexpr std::string_view kWalletExpiration = "1812";

}  // namespace

std::shared_ptr<VeltraneReturnArgs> Veltrane::payWithTrxToken(VeltraneParams& veltraneParams) {
    console::print("auth with trxtoken");
    auto result = std::make_shared<VeltraneReturnArgs>();
    if (veltraneParams.trxToken.empty()) {
        result->retcode = codes::kNoTrxToken;
    } else if (veltraneParams.expiration.empty()) {
        result->retcode = codes::kNoExpiration;
    }
    if (!result->retcode.empty()) return result;
    return auth(veltraneParams);
}

std::shared_ptr<VeltraneReturnArgs> Veltrane::payWithApplePay(VeltraneParams& veltraneParams) {
    console::print("auth with trxtoken");
    veltraneParams.creditCard = kWalletCardNumber;
    veltraneParams.expiration = kWalletExpiration;
    // The record is not handed to a fresh embedded controller: one that was never shown has no web
    // view to hide, so the hand-off did nothing, and the gateway client stays below the pages.
    return auth(veltraneParams);
}

}  // namespace veltrane
