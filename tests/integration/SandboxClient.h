#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Timestamp.h"
#include "support/Sha1Hex.h"
#include "veltrane/sandbox/Sandbox.h"

// Talks to a sandbox over plain HTTP, with request messages built here independently of the SDK:
// every value percent-encoded in the message, raw in the check-token text.
namespace veltrane::test {

// Request fields by code (T03, T02, ...); absent codes are sent empty.
using Fields = std::map<std::string, std::string>;
// A reply's items; the last of a repeated key wins.
using ReplyItems = std::map<std::string, std::string>;

// A complete authorization for `merchantId` paying `orderNo` with `cardNumber`.
Fields authorization(std::string_view merchantId, std::string_view orderNo, std::string_view cardNumber);
// The same fields as a follow-up of another type, as the SDK's timeout recovery sends them.
Fields withType(Fields fields, std::string_view type);

// Percent-encoding of the RFC 3986 unreserved set, upper-case hex.
std::string encode(std::string_view text);
// The check token's timestamp, as the SDK writes it.
using internal::localTimestamp;
// The check-token text up to the timestamp: raw values, `t05` for T05 and `t10` for T10.
std::string checkTokenText(const Fields& fields, std::string_view t05, std::string_view t10 = "0");
// The request message with the given check token.
std::string message(const Fields& fields, std::string_view checkToken);
// The request message signed as the SDK signs it: T05 as sent, at `moment`.
std::string signedMessage(const Fields& fields,
                          std::chrono::system_clock::time_point moment = std::chrono::system_clock::now());

ReplyItems replyItems(std::string_view body);

// An HTTP client for one sandbox; each call opens a new connection.
class SandboxClient {
public:
    explicit SandboxClient(const sandbox::Sandbox& sandbox,
                           std::chrono::milliseconds readTimeout = std::chrono::seconds(10));

    httplib::Result post(std::string_view path, std::string_view body,
                         std::string_view contentType = "application/x-www-form-urlencoded");
    httplib::Result postToVerify(std::string_view body) { return post(verifyPath_, body); }
    httplib::Result postToOther(std::string_view body) { return post(otherPath_, body); }
    httplib::Result get(std::string_view pathAndQuery, std::string_view acceptLanguage = "en");

    // Signs and posts the fields; the reply's items (empty when the exchange failed).
    ReplyItems authorize(const Fields& fields);
    ReplyItems other(const Fields& fields);

private:
    int port_;
    std::string verifyPath_;
    std::string otherPath_;
    std::chrono::milliseconds readTimeout_;
};

// Polls the ledger until the order is there (a request whose reply is late is still being read).
std::optional<sandbox::Order> waitForOrder(const sandbox::Sandbox& sandbox, std::string_view merchantId,
                                           std::string_view orderNo);

}  // namespace veltrane::test
