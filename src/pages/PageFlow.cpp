#include "pages/PageFlow.h"

#include <algorithm>
#include <filesystem>

#include "async/Async.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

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

constexpr Field<VeltraneReturnArgs> kEmbeddedResult[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"R34", &VeltraneReturnArgs::trxToken},
    {"R35", &VeltraneReturnArgs::Expiry},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"resultCode", &VeltraneReturnArgs::resultCode},
};

constexpr std::string_view kReturnPageMarker = "returnURL.jsp";
constexpr std::string_view kCheckTokenKey = "checktoken";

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
    return console::maskValues(text, kPageSecretKeys);
}

std::string maskAddress(std::string_view address) {
    // By search, not by parsing the query: a redirect address with a query of its own gets a second
    // "?checktoken=" appended.
    const std::string item = std::string(kCheckTokenKey) + "=";
    std::string masked;
    std::size_t copied = 0;
    for (std::size_t at = address.find(item); at != std::string_view::npos; at = address.find(item, at + 1)) {
        if (at == 0 || (address[at - 1] != '?' && address[at - 1] != '&')) continue;
        const std::size_t value = at + item.size();
        const std::size_t end = std::min(address.find_first_of("&#", value), address.size());
        if (value == end) continue;
        masked.append(address.substr(copied, value - copied)).append(console::kMask);
        copied = end;
    }
    masked.append(address.substr(copied));
    return masked;
}

std::optional<std::string> pageMessageText(const web::ScriptMessage& message) {
    auto body = message.body.text();
    if (!body) {
        console::print("page message is not text: ignored");
        return std::nullopt;
    }
    console::print(">>> receive post from javascript..test message...", maskPageText(*body));
    return body;
}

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
    if (auto redirect = web::URL::fromString(address)) return {std::move(redirect), nullptr};
    console::print("redirect address is not a URL, the reply ends the payment:", maskAddress(address));
    return {std::nullopt, replyRecord(reply)};
}

void PageAuthorizations::message(const web::ScriptMessage& message) {
    if (running_) {
        held_.push_back(message);
        return;
    }
    steps_.receive(message);
}

void PageAuthorizations::start(std::unique_ptr<Veltrane> client, VeltraneParams request,
                               std::shared_ptr<void> owner) {
    if (!owner) {
        inFlight_ = PaymentInFlight::begin(request);
        replied(inFlight_.refusal() ? inFlight_.refusal() : client->auth(request));
        return;
    }
    auto payment = journaled(request, gatewayOperation(std::move(client), &Veltrane::auth, request));
    // `owner` keeps the controller, and with it this object, until the reply has been handled.
    running_ = runAsync(std::move(payment.operation),
                        [this, owner = std::move(owner), inFlight = std::move(payment.inFlight)](
                            const std::shared_ptr<VeltraneReturnArgs>& reply) {
                            running_.reset();
                            inFlight_ = std::move(*inFlight);
                            replied(reply);
                            receiveHeld();
                        });
}

void PageAuthorizations::replied(const std::shared_ptr<VeltraneReturnArgs>& reply) {
    answering_ = true;
    if (const auto& refusal = inFlight_.refusal()) {
        steps_.deliver(refusal);
    } else {
        if (!reply->redirectUrl.empty()) inFlight_.redirected();
        steps_.authorized(*reply);
    }
    answering_ = false;
    // Gone on to the gateway's pages: the return page settles it. A challenge it supersedes keeps
    // its entry for recovery.
    if (inFlight_.pending()) challenge_ = std::move(inFlight_);
}

void PageAuthorizations::authorizeMessage(std::string_view body, FieldTable<VeltraneParams> table,
                                          std::shared_ptr<void> owner,
                                          const std::function<void(const KeyValue&)>& onItem) {
    auto client = makeClient();
    VeltraneParams request;
    readFields(body, table, request, SplitWithClient{*client}, [&onItem](const KeyValue& item) {
        if (onItem) onItem(item);
    });
    start(std::move(client), std::move(request), std::move(owner));
}

void PageAuthorizations::receiveHeld() {
    while (!running_ && !held_.empty()) {
        const auto message = std::move(held_.front());
        held_.pop_front();
        steps_.receive(message);
    }
}

void PageAuthorizations::cancel() const {
    if (running_) running_->cancel();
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
