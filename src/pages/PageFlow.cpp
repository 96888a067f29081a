/*
 * Takes a page-driven payment from the message a page posts to the record the steps are given. A
 * message must pass the origin and stage checks in message() before steps_ sees it;
 * authorizeMessage() then parses a body into a request, and start() journals and sends it.
 * replied() passes on the reply or the journal's refusal and parks an entry still pending in
 * challenge_ until the return page brings the outcome. The shared stage_ holds this order
 * together: a second message during an authorization, or a return page reached without the
 * gateway's redirect, is turned away. Free functions map fields, mask logged text and judge
 * addresses.
 */
#include "pages/PageFlow.h"

#include <algorithm>
#include <filesystem>

#include "async/Async.h"
#include "veltrane/ClientFactory.h"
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

constexpr std::string_view kReturnPageMarker = "returnURL.jsp";

// Why a page message is not the page's to act on, or none when it is.
const char* whyDropped(const web::WebView* shown, const web::UserContentController& from,
                       const web::FrameInfo& frame) {
    // Compares object identity, so a late message from the controller of a web view since replaced
    // is dropped, as is any message while no page is shown.
    if (!shown || shown->configuration().userContentController.get() != &from)
        return "not from the page shown";
    if (!frame.isMainFrame) return "from a frame inside the page";
    if (!shown->isLoadedPage(frame)) return "from another document than the payment page";
    return nullptr;
}

// For log lines only. A port of 0 is left out, while 8443 is appended as ":8443".
std::string describe(const web::SecurityOrigin& origin) {
    if (origin.isOpaque()) return "an opaque origin";
    return origin.protocol + "://" + origin.host +
           (origin.port != 0 ? ":" + std::to_string(origin.port) : "");
}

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

// Exactly one half of the result is set: the address to load next, or the record that ends the
// payment. An address that cannot be parsed or may not be navigated to falls through to the
// record, so the payment still gets an outcome. Both log lines mask the address because it carries
// the check token.
AfterAuthorization afterAuthorization(const VeltraneReturnArgs& reply) {
    if (reply.redirectUrl.empty()) return {std::nullopt, replyRecord(reply)};
    const std::string address = reply.redirectUrl + "?checktoken=" + reply.checktoken;
    auto redirect = web::URL::fromString(address);
    if (!redirect) {
        console::print("redirect address is not a URL, the reply ends the payment:", maskPageText(address));
    } else if (!web::allowsNavigation(*redirect)) {
        console::print("redirect address refused, the reply ends the payment:", maskPageText(address));
    } else {
        return {std::move(redirect), nullptr};
    }
    return {std::nullopt, replyRecord(reply)};
}

void PageAuthorizations::message(const web::WebView* shown, const web::UserContentController& from,
                                 const web::ScriptMessage& message) {
    if (const char* why = whyDropped(shown, from, message.frameInfo)) {
        console::print("page message dropped:",
                       std::string(why) + " (" + describe(message.frameInfo.securityOrigin) + ")");
        return;
    }
    // Only showingPage lets a message through; otherwise a double tap on the page could start a
    // second authorization of the same order.
    if (stage_ != Stage::showingPage) {
        console::print("page message dropped:", stage_ == Stage::authorizing
                                                    ? "the page's payment is being authorized"
                                                    : "the page has had its one payment");
        return;
    }
    steps_.receive(message);
}

// Reopens only an ended payment. In any other stage a newly shown page changes nothing, so a
// reload during an authorization cannot make room for another.
void PageAuthorizations::newPage() {
    if (stage_ == Stage::ended) stage_ = Stage::showingPage;
}

// Not a plain question: answering true moves the stage to readingResult, so a second call for the
// same page answers false. An address without the marker is refused silently, being ordinary
// navigation; one that has it only in its query, such as "?next=returnURL.jsp", is refused with a
// logged reason, since isReturnPage() looks at the path alone.
bool PageAuthorizations::readsReturnPage(const std::optional<web::URL>& address) {
    if (!address || address->absoluteString().find(kReturnPageMarker) == std::string::npos) return false;
    const char* why = !isReturnPage(address)              ? "the marker is not in its path"
                      : !web::allowsNavigation(*address)  ? "its scheme is not one a payment goes over"
                      : stage_ == Stage::followingGateway ? nullptr
                      : stage_ == Stage::readingResult    ? "the result is being read already"
                      : stage_ == Stage::ended            ? "the payment has ended"
                                                          : "it was not reached from the gateway's redirect";
    if (why) {
        console::print("return page not read:", why);
        return false;
    }
    stage_ = Stage::readingResult;
    return true;
}

// Without an owner the exchange blocks the calling thread and the reply is handled before this
// returns; with one it runs asynchronously. The stage changes first, so messages arriving
// meanwhile are dropped.
void PageAuthorizations::start(std::unique_ptr<Veltrane> client, VeltraneParams request,
                               std::shared_ptr<void> owner) {
    stage_ = Stage::authorizing;
    if (!owner) {
        auto attempt = PaymentInFlight::authorize(request, [&] { return client->auth(request); });
        inFlight_ = std::move(attempt.payment);
        replied(attempt.reply);
        return;
    }
    auto payment = journaled(request, gatewayOperation(std::move(client), &Veltrane::auth, request));
    // `owner` keeps the controller, and with it this object, until the reply has been handled.
    running_ = runAsync(std::move(payment.operation),
                        [this, owner = std::move(owner), inFlight = std::move(payment.inFlight)](
                            const std::shared_ptr<VeltraneReturnArgs>& reply) {
                            // Cleared before the reply is handled, so cancel() no longer reaches a
                            // finished run. inFlight_ must be in place before replied(), which
                            // reads its refusal.
                            running_.reset();
                            inFlight_ = std::move(*inFlight);
                            replied(reply);
                        });
}

void PageAuthorizations::replied(const std::shared_ptr<VeltraneReturnArgs>& reply) {
    answering_ = true;
    // A refusal means nothing was sent, so it is delivered and the reply is not looked at.
    if (const auto& refusal = inFlight_.refusal()) {
        steps_.deliver(refusal);
    } else {
        // Marked before the steps run, because a deliver() made during them may write the entry
        // with this flag.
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
    // The splitter borrows the client, so the body has to be read before the client is moved into
    // start(). An empty onItem is allowed.
    readFields(body, table, request, SplitWithClient{*client}, [&onItem](const KeyValue& item) {
        if (onItem) onItem(item);
    });
    start(std::move(client), std::move(request), std::move(owner));
}

// Does nothing for an authorization started without an owner, as that path never sets running_.
void PageAuthorizations::cancel() const {
    if (running_) running_->cancel();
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
