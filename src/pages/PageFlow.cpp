#include "pages/PageFlow.h"

#include <algorithm>
#include <filesystem>

#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

constexpr PageField<VeltraneParams> kHostedMessage[] = {
    {"trxType", &VeltraneParams::transType},
    {"merid", &VeltraneParams::storeID},
    {"amount", &VeltraneParams::amount},
    {"orderNumber", &VeltraneParams::orderNo},
    {"card", &VeltraneParams::creditCard},
    {"expiration", &VeltraneParams::expiration},
    {"orderdesc", &VeltraneParams::orderDesc},
    {"currency", &VeltraneParams::currency},
    {"cvc", &VeltraneParams::cvc},
    {"depositFlag", &VeltraneParams::depositFlag},
    {"trxTokenFlag", &VeltraneParams::trxTokenFlag},
    {"queryFlag", &VeltraneParams::queryFlag},
};

constexpr PageField<VeltraneReturnArgs> kHostedResult[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"trxtoken", &VeltraneReturnArgs::trxToken},
    {"maskpan", &VeltraneReturnArgs::MaskPan},
    {"resultCode", &VeltraneReturnArgs::resultCode},
};

constexpr PageField<VeltraneReturnArgs> kEmbeddedResult[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"R34", &VeltraneReturnArgs::trxToken},
    {"R35", &VeltraneReturnArgs::Expiry},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"resultCode", &VeltraneReturnArgs::resultCode},
};

constexpr std::string_view kReturnPageMarker = "returnURL.jsp";
constexpr std::string_view kCheckTokenKey = "checktoken";

}  // namespace

PageTable<VeltraneParams> hostedMessageTable() {
    return kHostedMessage;
}
PageTable<VeltraneReturnArgs> hostedResultTable() {
    return kHostedResult;
}
// The same keys as the hosted page's but the last, "queryFlag".
PageTable<VeltraneParams> embeddedMessageTable() {
    return PageTable<VeltraneParams>(kHostedMessage).first(11);
}
PageTable<VeltraneReturnArgs> embeddedResultTable() {
    return kEmbeddedResult;
}

void forEachItem(Veltrane& client, std::string_view text,
                 const std::function<void(const std::string& key, const std::string& value)>& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        visit(client.getKeyVal(item, "key"), client.getKeyVal(item, "value"));
        if (end == text.size()) break;
        start = end + 1;
    }
}

std::string maskPageText(std::string_view text) {
    return console::maskValues(text, kPageSecretKeys);
}

std::string maskAddress(std::string_view address) {
    const std::size_t query = address.find('?');
    if (query == std::string_view::npos) return std::string(address);
    const std::size_t fragment = std::min(address.find('#', query), address.size());
    std::string masked(address.substr(0, query + 1));
    masked += console::maskValues(address.substr(query + 1, fragment - query - 1), {kCheckTokenKey});
    masked += address.substr(fragment);
    return masked;
}

std::shared_ptr<VeltraneReturnArgs> replyRecord(const VeltraneReturnArgs& reply) {
    auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = reply.retcode;
    record->trxToken = reply.trxToken;
    record->MaskPan = reply.MaskPan;
    record->Expiry = reply.Expiry;
    record->resultCode = reply.resultCode;
    return record;
}

AfterAuthorization afterAuthorization(const VeltraneReturnArgs& reply) {
    if (reply.redirectUrl.empty()) return {std::nullopt, replyRecord(reply)};
    const std::string address = reply.redirectUrl + "?checktoken=" + reply.checktoken;
    if (auto redirect = web::URL::fromString(address)) return {std::move(redirect), nullptr};
    console::print("redirect address is not a URL, the reply ends the payment:", maskAddress(address));
    return {std::nullopt, replyRecord(reply)};
}

bool isReturnPage(const std::optional<web::URL>& address) {
    return address && address->absoluteString().find(kReturnPageMarker) != std::string::npos;
}

std::optional<std::string> returnPageText(const std::optional<web::ScriptValue>& value,
                                          const std::optional<web::Error>& error) {
    // A value that is not text is not shown: its description might carry what the text would mask.
    std::string line = !value            ? "(no value)"
                       : value->isText() ? maskPageText(value->description())
                                         : "(not text)";
    if (error) line += ", error: " + error->localizedDescription;
    console::print("result -> ", line);

    const char* why = error              ? "returnRST() failed"
                      : !value           ? "returnRST() gave no value"
                      : !value->isText() ? "returnRST() gave a value that is not text"
                                         : nullptr;
    if (why) {
        console::print("no result from the return page:",
                       std::string(why) + "; the payment ends without one");
        return std::nullopt;
    }
    return value->text();
}

std::string packageRootPath(std::string_view sourcePath) {
    std::string joined;
    bool first = true;
    for (const auto& component : std::filesystem::path(sourcePath)) {
        if (component == "Tests") break;
        if (!first) joined += '/';
        joined += component.string();
        first = false;
    }
    return joined.empty() ? joined : joined.substr(1);
}

}  // namespace veltrane::internal
