#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/export.h"

// The sandbox gateway: a payment gateway on this machine for the demo, the tests and merchants' own
// tests. It serves the two gateway endpoints over HTTP, keeps a ledger of orders, verifies every
// request message and can be told to fail (test cards and E60 triggers, docs/sandbox.md).
namespace veltrane::sandbox {

// Order statuses, as the status reply's R05 carries them.
namespace status {
inline constexpr std::string_view kPendingChallenge = "01";  // waiting for the cardholder's answer
inline constexpr std::string_view kAuthorized = "02";
inline constexpr std::string_view kCaptured = "03";  // authorized with the deposit flag T09 "1"
inline constexpr std::string_view kDeclined = "06";
inline constexpr std::string_view kReversed = "09";
}  // namespace status

// Codes in the replies' "retCode" (and the return page's "retcode").
namespace code {
inline constexpr std::string_view kSuccess = "00";
inline constexpr std::string_view kBodyTooLarge = "G01";
inline constexpr std::string_view kMalformedForm = "G02";  // not name=value items, or a bad %-escape
inline constexpr std::string_view kMissingField = "G03";
inline constexpr std::string_view kRepeatedField = "G04";
inline constexpr std::string_view kNotUtf8 = "G05";
inline constexpr std::string_view kCheckTokenFailed = "G06";
inline constexpr std::string_view kUnknownMerchant = "G07";
inline constexpr std::string_view kWrongEndpoint = "G08";  // T01 not served at this endpoint
inline constexpr std::string_view kInvalidValue = "G09";
inline constexpr std::string_view kUnknownOrder = "G10";
inline constexpr std::string_view kOrderNumberUsed = "G11";
inline constexpr std::string_view kNotReversible = "G12";
inline constexpr std::string_view kUnknownToken = "G13";
inline constexpr std::string_view kChallengeDeclined = "G21";
inline constexpr std::string_view kChallengeUnanswered = "G22";
inline constexpr std::string_view kUnknownChallenge = "G23";
inline constexpr std::string_view kReversalRefused = "G31";
inline constexpr std::string_view kCardDeclined = "G51";
inline constexpr std::string_view kNoSuchAddress = "G90";
inline constexpr std::string_view kGatewayError = "G96";
}  // namespace code

// Test card numbers. Any other number of 12 to 19 digits approves.
namespace card {
inline constexpr std::string_view kApprove = "4562100000000018";
inline constexpr std::string_view kDecline = "4562100000000026";
inline constexpr std::string_view kChallenge = "4562100000000034";
inline constexpr std::string_view kSlow = "4562100000000042";  // approves after Options::slowCardDelay
inline constexpr std::string_view kReset = "4562100000000059";
inline constexpr std::string_view kHttp500 = "4562100000000067";
inline constexpr std::string_view kNoRetCode = "4562100000000075";
inline constexpr std::string_view kBadUtf8 = "4562100000000083";
}  // namespace card

// One sandbox merchant: a member of the merchant array in ToolKitConf.json.
struct VELTRANE_EXPORT Merchant {
    std::string merchantId;   // "MerID"
    std::string currency;     // "Currency"
    bool trxToken = false;    // "TrxToken": the merchant may ask for transaction tokens
    bool isAE = false;        // "IsAE"
    bool cvc2 = true;         // "CVC2"
    std::string installment;  // "Installment"; written only when not empty
};

// "SANDBOX-TWD" (TWD, no tokens, instalments "3,6,12") and "SANDBOX-USD" (USD, tokens allowed).
VELTRANE_EXPORT std::vector<Merchant> defaultMerchants();

// A merchant's own store IDs, currencies and flags, for a sandbox that serves them: from the plain
// merchant array that `veltrane-conf encrypt` reads, or from the encrypted ToolKitConf.json itself
// (read as the SDK reads it, with its configuration key). Each merchant needs "MerID", "Currency",
// "TrxToken", "IsAE" and "CVC2"; the addresses are ignored (the sandbox serves its own). Throws
// std::runtime_error saying what is wrong with the file.
VELTRANE_EXPORT std::vector<Merchant> readMerchants(const std::filesystem::path& file);

struct VELTRANE_EXPORT Options {
    // Loopback by default: the sandbox takes payments from anyone who can reach it.
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    std::vector<Merchant> merchants = defaultMerchants();
    // Check tokens are accepted for timestamps from this long ago up to a few seconds ahead.
    std::chrono::seconds checkTokenWindow{300};
    // How long the slow test card waits before it answers (beyond the SDK's default 30 s idle timeout).
    std::chrono::milliseconds slowCardDelay{35'000};
    // Requests served at the same time; more wait, their headers in, for a free worker. A
    // connection holds a worker only once its headers are in: one that sends nothing or trickles its
    // headers holds none; one that sends its body slowly holds one until requestDeadline.
    int threads = 64;
    // How long a client has to send a whole request (line, headers and body) once its connection
    // is accepted; past it the connection is closed.
    std::chrono::milliseconds requestDeadline{5000};
    // Gives the local time for check tokens and order dates.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// What a request asked for, by endpoint and T01: authorizations at the verification endpoint;
// "7" queries and "9" reversals at the other endpoint, anything else there is Other.
enum class RequestKind { Authorization, Query, Reversal, Other };

// An order in the ledger.
struct VELTRANE_EXPORT Order {
    std::string merchantId;
    std::string orderNo;
    std::string status;          // a status:: value
    std::string amount;          // T06 as authorized
    std::string approvedAmount;  // R09: the amount once authorized, "0" when it never was
    std::string depositAmount;   // R10: the amount when captured, else "0"
    std::string maskedCard;      // R37: first six and last four digits
    std::string authCode;        // R03
    std::string rrn;             // R04
    std::string orderDate;       // R14: yyyyMMdd, local
    std::string captureDate;     // R17: yyyyMMdd when captured
    std::string payWay;          // "PAYWAY": "card" or "token"
};

// A running sandbox. The constructor binds and starts serving before it returns, and throws
// std::runtime_error with a message a user can act on when it cannot listen; the destructor stops
// it. All members are thread-safe.
class VELTRANE_EXPORT Sandbox {
public:
    explicit Sandbox(Options options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Stops serving and waits for requests in progress (delays are cut short). Idempotent.
    void stop();

    [[nodiscard]] int port() const;
    // The merchant entries' "VerifyReqURL" (authorizations) and "OtherReqURL" (queries, reversals).
    [[nodiscard]] const std::string& verifyReqURL() const;
    [[nodiscard]] const std::string& otherReqURL() const;

    // The plain merchant array for ToolKitConf.json, with this sandbox's endpoints.
    [[nodiscard]] std::string merchantsJson() const;
    // Writes ToolKitConf.json, encrypted under the build's configuration key, into `directory`
    // (created when missing) and returns its path. Throws std::runtime_error when it cannot.
    // NOLINTNEXTLINE(modernize-use-nodiscard): the file is the point; the path is for the caller's ease
    std::filesystem::path writeConfiguration(const std::filesystem::path& directory) const;

    // The ledger's order, or none.
    [[nodiscard]] std::optional<Order> order(std::string_view merchantId, std::string_view orderNo) const;
    // Requests received of this kind, counted on arrival whatever their outcome.
    [[nodiscard]] std::size_t requestCount(RequestKind kind) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::sandbox
