#include "pages/PageFlow.h"

#include <algorithm>
#include <filesystem>

#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

// Row order matters: embeddedMessageTable() takes the first 11 of these 12 rows, so "queryFlag"
// must stay last and a row added before it changes what the embedded page may send.
constexpr Field<VeltraneParams> kHostedMessage[] = {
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

constexpr Field<VeltraneReturnArgs> kHostedResult[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"trxtoken", &VeltraneReturnArgs::trxToken},
    {"maskpan", &VeltraneReturnArgs::MaskPan},
    {"resultCode", &VeltraneReturnArgs::resultCode},
};

// Expiry is filled from a page result only through this table; the hosted one has no key for it.
constexpr Field<VeltraneReturnArgs> kEmbeddedResult[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"R34", &VeltraneReturnArgs::trxToken},
    {"R35", &VeltraneReturnArgs::Expiry},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"resultCode", &VeltraneReturnArgs::resultCode},
};

}  // namespace

FieldTable<VeltraneParams> hostedMessageTable() {
    return kHostedMessage;
}
FieldTable<VeltraneReturnArgs> hostedResultTable() {
    return kHostedResult;
}
// The same keys as the hosted page's but the last, "queryFlag".
FieldTable<VeltraneParams> embeddedMessageTable() {
    return FieldTable<VeltraneParams>(kHostedMessage).first(11);
}
FieldTable<VeltraneReturnArgs> embeddedResultTable() {
    return kEmbeddedResult;
}

std::string maskPageText(std::string_view text) {
    return console::maskValues(text, console::kPageSecretKeys);
}

// Only the log line is masked. The returned text is the body as posted, card fields included, so
// callers must mask it before printing it.
std::optional<std::string> pageMessageText(const web::ScriptMessage& message) {
    auto body = message.body.text();
    if (!body) {
        console::print("page message is not text: ignored");
        return std::nullopt;
    }
    console::print(">>> receive post from javascript..test message...", maskPageText(*body));
    return body;
}

// Copies field by field rather than whole, so redirectUrl and checktoken stay behind and do not
// reach the page's result.
std::shared_ptr<VeltraneReturnArgs> replyRecord(const VeltraneReturnArgs& reply) {
    auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = reply.retcode;
    record->trxToken = reply.trxToken;
    record->MaskPan = reply.MaskPan;
    record->Expiry = reply.Expiry;
    record->resultCode = reply.resultCode;
    // Without it a page's "04" would not say why, where a direct operation's does.
    record->transportError = reply.transportError;
    return record;
}

AfterAuthorization afterAuthorization(const VeltraneReturnArgs& reply) {
    if (reply.redirectUrl.empty()) return {std::nullopt, replyRecord(reply)};
    const std::string address = reply.redirectUrl + "?checktoken=" + reply.checktoken;
    auto redirect = web::URL::fromString(address);
    const char* why = !redirect                           ? "is not a URL"
                      : !web::allowsNavigation(*redirect) ? "is refused"
                      : reply.checktoken.empty()          ? "has no check token"
                                                          : nullptr;
    if (!why) return {std::move(redirect), nullptr};
    auto record = replyRecord(reply);
    // An approval that wanted the cardholder on the gateway's page is not one until they were there.
    if (record->retcode == codes::kSuccess) record->retcode = codes::kChallengeNotShown;
    console::print(std::string("redirect address ") + why + ", the gateway's page is not shown (" +
                       record->retcode + "):",
                   maskPageText(address));
    return {std::nullopt, std::move(record)};
}

const char* whyNotPaymentsReturnPage(const web::URL& address, const GatewayPages& gateway) {
    const auto origin = web::SecurityOrigin::of(address);
    if (origin.isOpaque() ||
        std::find(gateway.origins.begin(), gateway.origins.end(), origin) == gateway.origins.end())
        return "not the gateway's origin";
    // The query: after the first "?", up to the fragment.
    std::string_view query = address.absoluteString();
    query = query.substr(0, query.find('#'));
    const auto mark = query.find('?');
    query = mark == std::string_view::npos ? std::string_view() : query.substr(mark + 1);
    int tokens = 0;
    bool ours = false;
    for (std::size_t from = 0; from <= query.size();) {
        const auto end = std::min(query.find('&', from), query.size());
        const std::string_view item = query.substr(from, end - from);
        const auto equals = item.find('=');
        if (item.substr(0, equals) == "checktoken") {
            ++tokens;
            ours = equals != std::string_view::npos && item.substr(equals + 1) == gateway.checkToken;
        }
        from = end + 1;
    }
    if (tokens == 0) return "it carries no check token";
    if (tokens > 1) return "it carries more than one check token";
    if (!ours || gateway.checkToken.empty()) return "it is another payment's (its check token differs)";
    return nullptr;
}

bool isReturnPage(const std::optional<web::URL>& address) {
    return address && address->path().find(kReturnPageMarker) != std::string::npos;
}

std::optional<std::string> returnPageText(const std::optional<web::ScriptValue>& value,
                                          const std::optional<web::Error>& error) {
    // A value that is not text is not shown: its description might carry what the text would mask.
    std::string line = !value            ? "(no value)"
                       : value->isText() ? maskPageText(value->description())
                                         : "(not text)";
    // The engine's error quotes the page's address, check token and all.
    if (error) line += ", error: " + maskPageText(error->localizedDescription);
    console::print("result -> ", line);

    // The first reason wins: an error discards the value even when it is text. Past this check the
    // value is present and textual, and it is returned unmasked.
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

// Gives the part of an absolute path before its first "Tests" component. "/work/app/Tests/a.cpp"
// splits into "/", "work", "app", which join to "//work/app"; dropping the first character leaves
// "/work/app". The path must be absolute, since that character is dropped whatever it is. Without
// a "Tests" component the whole path comes back.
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
