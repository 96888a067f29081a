// The gateway operations: authorization with timeout recovery, reversal, order query, and the
// local check before the hosted page.
#include <nlohmann/json.hpp>

#include "base/Text.h"
#include "gateway/Exchange.h"
#include "gateway/OrderRecovery.h"
#include "gateway/Reply.h"
#include "gateway/Settings.h"
#include "veltrane/OrderStatus.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

using internal::booleanSetting;
using internal::findEntry;
using internal::findSetting;
using internal::textSetting;
using Result = std::shared_ptr<VeltraneReturnArgs>;

// The view borrows the setting's text, so it must be used or copied before that setting changes;
// null becomes an empty view.
std::string_view textOrEmpty(const std::string* text) {
    return text == nullptr ? std::string_view() : *text;
}

// The message carries the card fields, so it goes through the masking print with the request's
// secret keys; a plain print here would put them on the console.
void printPostData(std::string_view message, std::string_view transType) {
    console::printMasked(console::Level::info, "post data => ", message, console::kRequestSecretKeys);
    console::print("veltraneParams.trxType => ", transType);
}

// The request of a status exchange with the merchant's other endpoint (query, reversal). The
// reversal's "otherReqURL => " line is one it always printed; the query's is an extra diagnostic.
internal::OperationRequest statusRequest(Veltrane& client, VeltraneParams& params, std::string_view endpoint,
                                         console::Level endpointLine,
                                         std::shared_ptr<VeltraneReturnArgs> result) {
    // The message takes T01 from `params.transType`, so the caller must have set the operation's
    // type before this step.
    std::string message = client.OrganizeTrxData(params);
    printPostData(message, params.transType);
    if (endpointLine == console::Level::info) {
        console::print("otherReqURL => ", endpoint);
    } else {
        console::debug("otherReqURL => ", endpoint);
    }
    // The address is copied because `endpoint` only views a setting of the client; the request
    // then owns all it needs until the exchange runs.
    return {std::move(result), true, std::move(message), std::string(endpoint)};
}

// `reply` read into `result` with `table`, with the console lines of the reply; false when it has
// no body (codes::kNoUsableAnswer).
bool readExchanged(Veltrane& client, const internal::Exchange& reply, internal::ReplyTable table,
                   bool printItems, VeltraneReturnArgs& result) {
    // Copied before the body is tested, so that a failed exchange keeps its reason in the record;
    // it is empty after one that succeeded.
    result.transportError = reply.transportError;
    console::print("receive data => ", internal::describeBody(reply.body));
    if (!reply.body) {
        // The code is set here, so callers have nothing to add when they get false.
        result.retcode = codes::kNoUsableAnswer;
        return false;
    }
    internal::readReply(client, *reply.body, table, result, printItems);
    return true;
}

using FinishStep = void (*)(Veltrane&, const internal::Exchange&, VeltraneReturnArgs&);

// The blocking form: the exchange on the calling thread.
Result exchangedNow(Veltrane& client, internal::OperationRequest request, FinishStep finish) {
    // A request that does not send already has its final code from the begin step; running
    // `finish` on it would overwrite that code.
    if (request.sends)
        finish(client, internal::exchangeRequest(request.message, request.url), *request.result);
    // The move is explicit because a member of a parameter is not moved by a plain return.
    return std::move(request.result);
}

// The record of a request without a merchant entry (or without the entry's address `setting`):
// nothing is sent, and the record and the console say why.
void refuseWithoutEntry(const Veltrane& client, const VeltraneParams& veltraneParams,
                        const MerchantEntry* entry, std::string_view setting, VeltraneReturnArgs& result) {
    console::print("merDict null, storeID -> ", veltraneParams.storeID);
    const std::string storeId = nlohmann::json(veltraneParams.storeID).dump();
    std::string& why = result.merchantEntryError;
    if (entry != nullptr) {
        why = "no address: the merchant entry of " + storeId + " has no \"" + std::string(setting) +
              "\" text; set it in the entry";
    } else if (client.mersDict.empty() && !client.confProblem.empty()) {
        why = client.confProblem;
    } else {
        why = "unknown store ID: the configuration has no merchant " + storeId +
              "; fix the request's storeID, or add the merchant to ToolKitConf.json";
    }
    result.retcode = codes::kNoMerchantEntry;
    console::warn("no merchant entry:", why);
}

// True for "100" and "00", false for "0" and "1050". The size is tested first, as the index of the
// last but one character would wrap on a shorter text.
bool endsWithTwoZeros(std::string_view amount) {
    const auto characters = internal::characters(amount);
    return characters.size() >= 2 && characters[characters.size() - 2] == "0" && characters.back() == "0";
}

}  // namespace

// Recovery runs last because it acts on the code that the finish step read. After a timeout it
// also changes the caller's `transType`: "7" for the query, then "9" if a reversal follows.
Result Veltrane::auth(VeltraneParams& veltraneParams) {
    Result result = exchangedNow(*this, internal::beginAuthorization(*this, veltraneParams),
                                 &internal::finishAuthorization);
    internal::recoverTimedOutAuthorization(*this, veltraneParams, *result);
    return result;
}

// `transType` is sent as the caller set it; only the recovery path sets it itself.
Result Veltrane::authRev(VeltraneParams& veltraneParams) {
    return exchangedNow(*this, internal::beginReversal(*this, veltraneParams), &internal::finishStatus);
}

Result Veltrane::query(VeltraneParams& veltraneParams) {
    return exchangedNow(*this, internal::beginQuery(*this, veltraneParams), &internal::finishStatus);
}

namespace internal {

OperationRequest beginAuthorization(Veltrane& client, VeltraneParams& veltraneParams) {
    auto result = std::make_shared<VeltraneReturnArgs>();
    const MerchantEntry* entry = findEntry(client, veltraneParams.storeID);
    const std::string* verifyUrl = textSetting(entry, "verifyReqURL");
    if (verifyUrl == nullptr) {
        // Nothing goes to an address the merchant did not configure.
        refuseWithoutEntry(client, veltraneParams, entry, "verifyReqURL", *result);
        return {result, false, {}, {}};
    }
    console::print("veltraneParams.trxType => ", veltraneParams.transType);
    console::print("otherReqURL => ", internal::describeSetting(findSetting(entry, "otherReqURL")));
    std::string message = client.OrganizeTrxData(veltraneParams);
    printPostData(message, veltraneParams.transType);
    return {result, true, std::move(message), *verifyUrl};
}

void finishAuthorization(Veltrane& client, const Exchange& reply, VeltraneReturnArgs& result) {
    if (!readExchanged(client, reply, authorizationReplyTable(), true, result)) return;
    // A body was read but it gave no code. Left empty, the record would not tell the caller that
    // the answer was unusable, so it gets the same code as a reply without a body.
    if (result.retcode.empty()) {
        console::print("return empty retcode.");
        result.retcode = codes::kNoUsableAnswer;
    }
}

void recoverTimedOutAuthorization(Veltrane& client, VeltraneParams& veltraneParams,
                                  VeltraneReturnArgs& result) {
    if (result.retcode != codes::kTimedOut) return;
    const ApprovalCheck* approvedBefore = ApprovalCheckScope::current();
    if (queryThenReverse(client, veltraneParams,
                         approvedBefore != nullptr ? *approvedBefore : ApprovalCheck())
            .reversed())
        result.retcode = codes::kReversedAfterTimeout;
}

OperationRequest beginReversal(Veltrane& client, VeltraneParams& veltraneParams) {
    auto result = std::make_shared<VeltraneReturnArgs>();
    if (veltraneParams.storeID.empty()) {
        result->retcode = codes::kNoStoreId;
        return {result, false, {}, {}};
    }
    const MerchantEntry* entry = findEntry(client, veltraneParams.storeID);
    const std::string* otherUrl = textSetting(entry, "otherReqURL");
    if (otherUrl == nullptr) {
        refuseWithoutEntry(client, veltraneParams, entry, "otherReqURL", *result);
        return {result, false, {}, {}};
    }
    return statusRequest(client, veltraneParams, *otherUrl, console::Level::info, result);
}

OperationRequest beginQuery(Veltrane& client, VeltraneParams& veltraneParams) {
    console::print("query store id -> ", veltraneParams.storeID);
    std::shared_ptr<VeltraneReturnArgs> result = std::make_shared<OrderStatusRecord>();
    if (veltraneParams.storeID.empty()) {
        result->retcode = codes::kNoStoreId;
        return {result, false, {}, {}};
    }
    // Without an entry the address is empty, which the transport refuses with codes::kTransportFailed.
    return statusRequest(client, veltraneParams,
                         textOrEmpty(textSetting(findEntry(client, veltraneParams.storeID), "otherReqURL")),
                         console::Level::debug, result);
}

// The result of the reading needs no test: without a body the code is already set. Unlike an
// authorization, a reply that gave no code keeps it empty.
void finishStatus(Veltrane& client, const Exchange& reply, VeltraneReturnArgs& result) {
    readExchanged(client, reply, statusReplyTable(), false, result);
}

}  // namespace internal

Result Veltrane::chkForAuth(VeltraneParams& veltraneParams) {
    auto result = std::make_shared<VeltraneReturnArgs>();
    if (confError) {
        result->retcode = confErrorCode;
        return result;
    }
    const MerchantEntry* entry = findEntry(*this, veltraneParams.storeID);
    if (entry == nullptr) {
        refuseWithoutEntry(*this, veltraneParams, entry, {}, *result);
        return result;
    }
    console::print("Currency -> ", internal::describeSetting(findSetting(entry, "currency")));

    const VeltraneParams& p = veltraneParams;
    // Settings an app wrote with another type count as missing; a token flag that is not a
    // boolean does not allow tokens.
    const std::string* currencySetting = textSetting(entry, "currency");
    const auto isTWD = [&] { return *currencySetting == "TWD"; };
    const std::string* installmentList = textSetting(entry, "installmentList");
    std::string& code = result->retcode;
    if (currencySetting == nullptr) {
        code = codes::kNoCurrency;
    } else if (p.depositFlag.empty()) {
        code = codes::kNoDepositFlag;
    } else if (p.depositFlag != "0" && p.depositFlag != "1") {
        code = codes::kBadDepositFlag;
    } else if (p.language.empty()) {
        code = codes::kNoLanguage;
    } else if (p.language != "1" && p.language != "2") {
        code = codes::kBadLanguage;
        console::print("language -> ", p.language);
    } else if (p.orderNo.empty()) {
        code = codes::kNoOrderNumber;
    } else if (internal::characterCount(p.orderNo) >= 20) {
        code = codes::kOrderNumberTooLong;
    } else if (findSetting(entry, "installmentList") == nullptr) {
        code = codes::kNoInstallmentList;
    } else if (p.e03 != "x") {
        // An instalment choice ends the checks here, passed or not.
        if (installmentList != nullptr && !internal::findCharacter(*installmentList, p.e03))
            code = codes::kInstallmentNotOffered;
    } else if (p.amount.empty()) {
        code = codes::kNoAmount;
    } else if (internal::characterCount(p.amount) < 3 && isTWD()) {
        code = codes::kAmountTooShort;
    } else if (!endsWithTwoZeros(p.amount) && isTWD()) {
        code = codes::kAmountNotWhole;
    } else if (p.queryFlag.empty()) {
        code = codes::kNoQueryFlag;
    } else if (p.transType.empty()) {
        code = codes::kNoTransType;
    } else if (p.storeID.empty()) {
        code = codes::kNoStoreId;
    } else if (p.trxTokenFlag == "1") {
        const bool* tokensAllowed = booleanSetting(entry, "trxTokenFlag");
        if (tokensAllowed == nullptr || !*tokensAllowed) code = codes::kTokensNotAllowed;
    }
    if (!code.empty()) return result;

    console::print("storeID -> ", p.storeID);
    console::print("CVC2 -> ", internal::describeSetting(findSetting(entry, "CVC2")));
    const bool* cvc2Setting = booleanSetting(entry, "CVC2");
    if (cvc2Setting == nullptr) {
        // The page must know whether to ask for the security code: no guess.
        code = codes::kNoCvc2Setting;
        return result;
    }
    const bool* isAESetting = booleanSetting(entry, "isAE");
    code = codes::kSuccess;
    result->isAE = isAESetting != nullptr && *isAESetting;
    result->CVC2 = *cvc2Setting;
    result->currency = *currencySetting;
    return result;
}

}  // namespace veltrane
