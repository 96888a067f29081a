// The token payment and the wallet entry point: thin steps before auth().
#include "gateway/Exchange.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// The wallet entry point authorizes with fixed card data.
constexpr std::string_view kWalletCardNumber = "4444333322221111";
constexpr std::string_view kWalletExpiration = "1812";

}  // namespace

namespace internal {

std::shared_ptr<VeltraneReturnArgs> refusedTokenPayment(const VeltraneParams& veltraneParams) {
    console::print("auth with trxtoken");
    std::string_view code;
    if (veltraneParams.trxToken.empty()) {
        code = codes::kNoTrxToken;
    } else if (veltraneParams.expiration.empty()) {
        code = codes::kNoExpiration;
    } else {
        return nullptr;
    }
    auto result = std::make_shared<VeltraneReturnArgs>();
    result->retcode = code;
    return result;
}

OperationRequest beginTokenPayment(Veltrane& client, VeltraneParams& veltraneParams) {
    if (auto refusal = refusedTokenPayment(veltraneParams)) return {std::move(refusal), false, {}, {}};
    return beginAuthorization(client, veltraneParams);
}

}  // namespace internal

std::shared_ptr<VeltraneReturnArgs> Veltrane::payWithTrxToken(VeltraneParams& veltraneParams) {
    if (auto refusal = internal::refusedTokenPayment(veltraneParams)) return refusal;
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
