#pragma once

#include <string>

#include "veltrane/export.h"

namespace veltrane {

// The result record of every operation: a flat union of what any of them can report. Each
// operation fills only its own fields; the rest keep their defaults. `retcode` carries the outcome
// ("00" success, "TO"/"04" transport, "05"/"07" authorization, "A00xx"/"C0001" local checks,
// "V000x" the SDK's own (its page template, its journal), or the gateway's own code; codes.h and
// docs/codes.md list them). Results travel as std::shared_ptr so every delegate sees the same object.
//
// Threads: a plain value; one thread at a time. A delegate gets it on the thread its operation
// delivers on (AppCoordinator.h).
// Ownership: shared by every delegate it is handed to.
// Errors: it is the outcome itself; veltrane::outcome (Outcome.h) reads it from `retcode` alone.
// Kept names: every field but `transportError`, the SDK's own.
// Example (docs/integration.md):
//     const auto outcome = veltrane::outcome(*checkout->outcome);  // from retcode alone
//     if (outcome != veltrane::Outcome::approved)
//         std::cout << veltrane::describe(checkout->outcome->retcode) << "\n";
class VELTRANE_EXPORT VeltraneReturnArgs {
public:
    virtual ~VeltraneReturnArgs() = default;

    std::string retcode;
    std::string resultCode;
    std::string redirectUrl;
    std::string checktoken;
    std::string trxToken;  // never printed in clear
    std::string Expiry;    // never printed in clear
    std::string authCode;
    std::string authRRN;
    std::string orderstatus;  // "02" and "03" count as authorized
    std::string approveamount;
    std::string depositamount;
    std::string credamount;
    std::string orderdate;
    std::string paybatchnumber;
    std::string capDate;
    std::string credbatchnumber;
    std::string credcode;
    std::string credRRN;
    std::string creddate;
    std::string token;
    std::string eci;
    std::string authhostdate;
    std::string authhosttime;
    std::string redemordernum;
    std::string redem_discount_point;
    std::string redem_discount_amount;
    std::string redem_purchase_amount;
    std::string redem_balance_point;
    std::string cavv;
    std::string MaskPan;
    std::string payWay;
    bool isAE = false;
    bool CVC2 = false;
    std::string currency;

    // Why the operation's exchange with the gateway failed, for an app that shows or logs it without
    // the console: empty unless it failed ("TO" or "04" in `retcode`). A name, ": " and the HTTP
    // library's description. The names: "timeout", "refused" (nothing accepted the connection),
    // "reset" (the connection broke off), "tls" (the secure handshake or the certificate failed),
    // "dns" (the host name was not found), "bad address" (not an http or https address, the empty
    // one among them), "redirect refused" (from https to http, to another scheme, or too many),
    // "reply too large" (over 1 MiB), "other". A field of this SDK's own; the gateway sends none.
    std::string transportError;

    // Why there is no merchant entry for the request's storeID: empty unless `retcode` is "A0002".
    // A name, ": ", what is wrong and what to do. The names: "unknown store ID" (the configuration
    // loaded and has no merchant of this store ID), "no address" (the merchant's entry has no address
    // for this operation), "no configuration" (no ToolKitConf.json file in the app's main bundle),
    // "no key" (no configuration key was found, or its source was refused), "not decrypted" (the file
    // did not decrypt under the key found, whose source it names), "not loaded" (the file cannot be
    // read, or holds no merchant configuration). A field of this SDK's own; the gateway sends none.
    std::string merchantEntryError;
};

}  // namespace veltrane
