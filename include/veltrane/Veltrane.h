#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrane/Bytes.h"
#include "veltrane/MerchantDictionary.h"
#include "veltrane/MerchantEntry.h"
#include "veltrane/VeltraneParams.h"
#include "veltrane/VeltraneReturnArgs.h"
#include "veltrane/export.h"

namespace veltrane {

// The gateway client. Each operation of the SDK uses a fresh instance; the parameterless
// constructor loads and decrypts ToolKitConf.json from the app's main bundle (see Bundle) and never
// fails: problems become `confError`/`confErrorCode` or an empty `mersDict`, with a console line.
// Failures of operations are codes in `retcode`; no exception leaves a public operation.
//
// Threads: not thread-safe; use an instance from one thread at a time. Every operation runs on the
// thread that calls it and blocks it for its exchanges (sendRequest, which is thread-safe); the
// non-blocking forms in AsyncOperation.h hand an instance to a thread of the SDK's own instead.
// Ownership: each client is made fresh for one operation (ClientFactory) and owned by whoever made
// it; it is never copied. The operations return their record as a shared_ptr the caller owns.
// Errors: no exception leaves a public operation: a failure is a record with its `retcode`
// (docs/codes.md), a configuration problem `confError`/`confErrorCode`. Only aesECBDecrypt's
// AESError is raised, and the loader catches it.
// Kept names: every name here but Clock, installDefaultClock, defaultClock, AESError's Kind and
// kCipher* codes, and MerchantSetting::decode, which are the SDK's own; a subclass overrides the
// kept virtual operations (auth, query, CreateSN, OrganizeTrxData, sendRequest ...) by these names.
// Example (the guide's app pays through the coordinator, which does this for each operation):
//     const auto client = veltrane::makeClient();
//     const auto record = client->query(order);  // blocks for the exchange
//     if (record->retcode == veltrane::codes::kSuccess) ...
class VELTRANE_EXPORT Veltrane {
public:
    // A configuration envelope: {"version": ..., "buildTime": ..., "payload": ...}, all texts.
    // Not used by the loader, which reads "Payload" itself.
    struct MerchantSetting {
        std::string version;
        std::string buildTime;
        std::string payload;

        // Decodes a JSON object with the three keys, in that order; none (and the reason in
        // `error`, when given) when one is missing or not a text.
        static std::optional<MerchantSetting> decode(std::string_view text, std::string* error = nullptr);
    };

    // Raised by aesECBDecrypt and caught by the loader.
    class AESError : public std::runtime_error {
    public:
        enum class Kind { KeyError, IVError, CryptorError };
        // Codes carried by CryptorError.
        static constexpr int kCipherSetupFailed = 1;
        static constexpr int kCipherUpdateFailed = 2;
        static constexpr int kCipherFinalFailed = 3;  // not whole blocks, or bad PKCS#7 padding

        AESError(Kind kind, std::string message, int code);
        [[nodiscard]] Kind kind() const { return kind_; }
        [[nodiscard]] const std::string& message() const { return message_; }
        [[nodiscard]] int code() const { return code_; }

    private:
        Kind kind_;
        std::string message_;
        int code_;
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // The clock that a new client's `now` starts with: the system clock until another is
    // installed. Installs `clock` for the clients made from then on and returns the previous one;
    // an empty one restores the system clock. Thread-safe.
    static Clock installDefaultClock(Clock clock);
    static Clock defaultClock();

    // Loads the merchant configuration from Bundle::main().
    Veltrane();
    // Does not load the configuration; `someProperty` holds the text.
    explicit Veltrane(std::string fromString);
    virtual ~Veltrane();

    // A copy of a subclass would slice: clients are made fresh (see ClientFactory), never copied.
    Veltrane(const Veltrane&) = delete;
    Veltrane& operator=(const Veltrane&) = delete;

    // Merchant settings of the last entry read.
    std::string merid;
    std::string currency;
    std::string verifyReqURL;
    std::string otherReqURL;
    std::string someProperty;
    bool cvc2 = false;
    // Every merchant entry, by merchant ID; shared with the other clients loaded from the same file
    // until this one changes it.
    MerchantDictionary mersDict;
    std::string installmentList;
    bool confError = false;
    std::string confErrorCode;  // "A0026" no configuration file, "A0001" an entry without CVC2
    // Why the configuration gave no merchant entries, empty when it loaded (or was not read): what
    // VeltraneReturnArgs::merchantEntryError says of an "A0002" while `mersDict` is empty. A field of
    // this SDK's own.
    std::string confProblem;
    bool trxTokenFlag = true;
    bool isAE = false;

    // Gives the check token's timestamp; defaultClock() when the client is made.
    Clock now = defaultClock();

    // Authorizes at the merchant's "verifyReqURL". Blocks for the exchange. `retcode` is never
    // empty: the reply's "retCode"; "TO"/"04" from the transport; "05" when there is no usable
    // answer. On "TO" it queries the order once (transType "7") and, when the order is authorized
    // ("02"/"03"), reverses it once (transType "9"); an accepted reversal gives "07". The request
    // comes back with transType "7" or "9" after that recovery. A storeID without a merchant entry
    // (or one whose "verifyReqURL" is not a text) gives "A0002" and nothing is sent.
    virtual std::shared_ptr<VeltraneReturnArgs> auth(VeltraneParams& veltraneParams);
    // Reverses an authorization at the merchant's "otherReqURL" with the caller's transType.
    // "A0020" for an empty storeID and "A0002" for one without a merchant entry (nothing is sent);
    // otherwise the status reply, whose empty "retCode" stays empty ("05" when nothing came back).
    virtual std::shared_ptr<VeltraneReturnArgs> authRev(VeltraneParams& veltraneParams);
    // Queries an order at the merchant's "otherReqURL" with the caller's transType. "A0020" for an
    // empty storeID (nothing is sent). A storeID without a merchant entry posts to the empty address,
    // which the transport answers with "04". A reply without "retCode" leaves `retcode` empty.
    virtual std::shared_ptr<VeltraneReturnArgs> query(VeltraneParams& veltraneParams);
    // Pays with the transaction token of an earlier payment: "A0022" without `trxToken`, "A0024"
    // without `expiration` (nothing is sent); otherwise exactly the record of auth().
    virtual std::shared_ptr<VeltraneReturnArgs> payWithTrxToken(VeltraneParams& veltraneParams);
    // The wallet entry point: writes the wallet's fixed card number and expiry into the request and
    // authorizes with auth(). It exchanges nothing with any wallet.
    virtual std::shared_ptr<VeltraneReturnArgs> payWithApplePay(VeltraneParams& veltraneParams);
    // Checks a request against the merchant settings before the hosted page opens; no network.
    // The first failing check's code, or "00" with the entry's isAE, CVC2 and currency.
    virtual std::shared_ptr<VeltraneReturnArgs> chkForAuth(VeltraneParams& veltraneParams);

    // The request message for `veltraneParams`: the T../E.. fields in their fixed order, every value
    // percent-encoded with encode(), closed by "&checktoken=" and CreateSN(). T05 is the currency of
    // the storeID's merchant entry (`currency` when there is no entry).
    virtual std::string OrganizeTrxData(VeltraneParams& veltraneParams);
    // The check token: SHA-1 (40 lower-case hex digits) of the raw field values, with the request's
    // currency for T05 and "0" for T10, followed by the local time as yyyyMMddHHmmss from `now`.
    // Two calls within the same second give the same token. The empty text when sha1() gives it.
    virtual std::string CreateSN(VeltraneParams& veltraneParams);
    // Percent-encoding of the UTF-8 bytes, keeping only A-Z a-z 0-9 - . _ ~ (upper-case hex). Any
    // length: nothing but running out of memory stops it.
    virtual std::string encode(std::string_view iStr);
    // SHA-1 of `data` as 40 lower-case hex digits; the empty text, with a console line, when the
    // digest cannot be computed. The operations send no message whose check token is empty: they
    // give codes::kTransportFailed, with the reason in transportError.
    virtual std::string sha1(const Bytes& data);
    // The key (`keyOrVal` "key") or the value ("value") of one "key=value" item, split at the first
    // "="; the empty text for an item without "=" or any other `keyOrVal`.
    virtual std::string getKeyVal(std::string_view keyValStr, std::string_view keyOrVal);
    // AES-ECB decryption with PKCS#7 padding; 16, 24 or 32-byte keys, `data` up to INT_MAX bytes.
    // Throws AESError.
    // Called by the loader from the constructor, where an override in a subclass is not reached.
    virtual std::optional<Bytes> aesECBDecrypt(const Bytes& data, const Bytes& keyData);

    // POSTs `postData` as application/x-www-form-urlencoded to `reqUrl` through the installed
    // http::Transport and returns the reply body whatever the HTTP status; "retCode=TO" when the
    // exchange timed out, "retCode=04" on any other failure (a malformed or empty address, a reply
    // over http::kMaxReplyBytes and a transport that throws included). The operations also put the
    // reason into VeltraneReturnArgs::transportError. Blocks the calling thread until the exchange
    // has ended. Thread-safe.
    static std::optional<Bytes> sendRequest(std::string_view postData, std::string_view reqUrl);
};

}  // namespace veltrane
