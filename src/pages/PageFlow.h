#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/KeyValue.h"
#include "gateway/Reply.h"
#include "journal/PaymentJournal.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Veltrane.h"
#include "veltrane/platform/URL.h"
#include "veltrane/platform/web.h"

// The logic the two page controllers share, without any web view: reading the page's data
// messages and the return page's result string, deciding what follows an authorization reply, and
// the masked forms of what their console lines print.
namespace veltrane::internal {

// `self` in one of its roles (delegate, handler), sharing its ownership; empty when `self` is not
// held by a std::shared_ptr, so that nothing ever reaches a controller that is not kept alive.
template <class Role, class Self>
std::weak_ptr<Role> weakRole(Self& self) {
    const auto owner = self.weak_from_this().lock();
    if (!owner) return {};
    return std::shared_ptr<Role>(owner, static_cast<Role*>(&self));
}

// The hosted page controller's keys.
FieldTable<VeltraneParams> hostedMessageTable();
FieldTable<VeltraneReturnArgs> hostedResultTable();
// The embedded web view controller's keys: no "queryFlag"; the result carries "R34", "R35", "R37".
FieldTable<VeltraneParams> embeddedMessageTable();
FieldTable<VeltraneReturnArgs> embeddedResultTable();

// A data message, a result string, an address or a text that quotes one (an engine's error), masked
// as the gateway's "url =" line is: no item of console::kPageSecretKeys, "?checktoken=" among
// them, shows its value.
std::string maskPageText(std::string_view text);

// A page message's text, printed masked as ">>> receive post from javascript..test message...";
// none, with a console line, for a message that is not text, which the page flow ignores.
std::optional<std::string> pageMessageText(const web::ScriptMessage& message);

// The record that ends a flow at an authorization reply: its retcode, trxToken, MaskPan, Expiry,
// resultCode and transportError; every other field keeps its default.
std::shared_ptr<VeltraneReturnArgs> replyRecord(const VeltraneReturnArgs& reply);

// What follows an authorization reply: the gateway's page to load, or the record to deliver.
struct AfterAuthorization {
    std::optional<web::URL> redirect;
    std::shared_ptr<VeltraneReturnArgs> record;  // set exactly when `redirect` is none
};
// A reply with a redirect address leads to that address followed by "?checktoken=" and the reply's
// check token, concatenated as they are. A reply without one, or one whose address forms no URL or
// one the web view would refuse (web::allowsNavigation: not https, nor http to a loopback host),
// ends the flow with replyRecord, with a console line, so the app still learns the outcome.
AfterAuthorization afterAuthorization(const VeltraneReturnArgs& reply);

// One page's flow and its authorization, journaled until its outcome has been delivered. Only the
// page the controller loaded speaks for the customer, and only once: a page message is acted on
// only from the main frame of that page while it is shown, and only before the page's one
// authorization starts; every other message is dropped with a console line. The return page is
// read only once the flow follows the gateway's redirect.
class PageAuthorizations {
public:
    // What the controller does at each step, on the main thread.
    struct Steps {
        // Hands a record to the app and ends the flow; here the journal's refusal.
        std::function<void(std::shared_ptr<VeltraneReturnArgs>)> deliver;
        // The authorization's reply: the redirect to follow, or the record to deliver.
        std::function<void(const VeltraneReturnArgs&)> authorized;
        // A page message, handled now.
        std::function<void(const web::ScriptMessage&)> receive;
    };

    explicit PageAuthorizations(Steps steps) : steps_(std::move(steps)) {}

    // A page message from `from`, the user content controller of `shown`, the controller's web view
    // (none when it has none): received now when the page may still speak, dropped otherwise.
    void message(const web::WebView* shown, const web::UserContentController& from,
                 const web::ScriptMessage& message);
    // The controller loaded a new page into a new web view: it may speak, unless the last page's
    // payment is still under way (authorizing, or at the gateway's pages), whose outcome comes first.
    void newPage();
    // The reply sent the web view on to the gateway's pages.
    void followGateway() { stage_ = Stage::followingGateway; }
    // Whether a finished navigation at `address` is the return page to read now: "returnURL.jsp" in
    // its path, reached from the gateway's redirect. A console line says why an address with the
    // marker elsewhere is not read.
    bool readsReturnPage(const std::optional<web::URL>& address);
    // The flow ended, with a result or without: every later message is dropped.
    void end() { stage_ = Stage::ended; }

    // Authorizes `request` with `client`. With an `owner` (the controller, shared) it runs off the
    // main thread: the journal and the exchange on a worker, and `owner` is kept until the reply has
    // been handled and the messages held meanwhile have been received. Without one it blocks. Either
    // way, when the journal entry cannot be made durable nothing is sent and the refusal is
    // delivered.
    void start(std::unique_ptr<Veltrane> client, VeltraneParams request, std::shared_ptr<void> owner);

    // Hands `record` to the app with `handOver`, journaled around it (PaymentInFlight::deliver) as
    // the outcome of its own attempt: while a reply is handled, that reply's; otherwise (the return
    // page) the attempt that went on to the gateway's pages. An attempt superseded before its
    // outcome came keeps its entry for recovery. The flow ends.
    void deliver(const std::shared_ptr<VeltraneReturnArgs>& record, const std::function<void()>& handOver) {
        end();
        (answering_ ? inFlight_ : challenge_).deliver(record, handOver);
    }

    // Reads a page's data message into a request with `table`, each item split by a fresh client's
    // getKeyVal and handed to `onItem`, and starts its authorization with that client (start).
    void authorizeMessage(std::string_view body, FieldTable<VeltraneParams> table,
                          std::shared_ptr<void> owner,
                          const std::function<void(const KeyValue&)>& onItem = {});
    // Cancels the running authorization, if there is one (AsyncOperation::cancel).
    void cancel() const;

private:
    enum class Stage { showingPage, authorizing, followingGateway, readingResult, ended };

    // The attempt's reply (or its journal's refusal), handled on the main thread.
    void replied(const std::shared_ptr<VeltraneReturnArgs>& reply);

    Steps steps_;
    Stage stage_ = Stage::showingPage;
    std::optional<AsyncOperation> running_;
    PaymentInFlight inFlight_;   // the attempt whose reply is awaited or handled
    PaymentInFlight challenge_;  // the attempt on the gateway's pages, settled by the return page
    bool answering_ = false;     // a reply is being handled
};

// Whether `address` has "returnURL.jsp" in its path (not in its query or fragment).
bool isReturnPage(const std::optional<web::URL>& address);

// Prints "result -> " with the evaluation's value (masked) and error, and returns the value's text.
// None, with a console line saying why, for an error, no value or a value that is not text: the
// flow then ends without a result.
std::optional<std::string> returnPageText(const std::optional<web::ScriptValue>& value,
                                          const std::optional<web::Error>& error);

// The embedded page's package root path from a source file's path: its components (the first of an
// absolute path is "/") before the first one equal to "Tests", all when none is, joined with "/",
// less the first character. "/src/pages/X.cpp" gives "/src/pages/X.cpp"; "/pkg/Tests/X.cpp" "/pkg".
std::string packageRootPath(std::string_view sourcePath);

}  // namespace veltrane::internal
