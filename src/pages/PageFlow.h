#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/KeyValue.h"
#include "gateway/Reply.h"
#include "veltrane/Veltrane.h"
#include "veltrane/platform/URL.h"
#include "veltrane/platform/web.h"

// The logic the two page controllers share, without any web view: reading the page's data
// messages and the return page's result string, deciding what follows an authorization reply and
// whose a return page is, and the masked forms of what their console lines print.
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
// check token, concatenated as they are. A reply without one ends the flow with replyRecord. One
// whose address forms no URL, one the web view would refuse (web::allowsNavigation: not https, nor
// http to a loopback host), or one without a check token (no return page could be told to be this
// payment's) ends it with a console line and replyRecord, whose "00" becomes
// codes::kChallengeNotShown: the cardholder never saw the gateway's page, and the order may wait
// there. A gateway's own code stays as it is.
AfterAuthorization afterAuthorization(const VeltraneReturnArgs& reply);

// The gateway's pages a flow followed: the origins its return page may have (the redirect
// address's, and the merchant's authorization endpoint's), and the check token it redirected with.
struct GatewayPages {
    std::vector<web::SecurityOrigin> origins;
    std::string checkToken;
};
// Why a return page at `address` is not the one of the payment that followed `gateway`, or none
// when it is: its origin must be one of the gateway's, and its query must hold the item
// "checktoken=" with the flow's check token exactly once (and no other "checktoken" item). The
// reason never quotes the token.
const char* whyNotPaymentsReturnPage(const web::URL& address, const GatewayPages& gateway);

// The marker of the return page's address.
inline constexpr std::string_view kReturnPageMarker = "returnURL.jsp";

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
