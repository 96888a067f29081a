#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Ledger.h"
#include "Triggers.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::sandbox {

// What the HTTP side sends back for a gateway request.
struct Reply {
    int httpStatus = 200;
    std::string body;  // the key/value reply form
    bool resetConnection = false;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool truncated = false;              // the headers and half the body go out, then the connection closes
};

enum class Language { English, TraditionalChinese };

// A page of the challenge flow. `location` set means: redirect there (303) instead.
struct Page {
    int httpStatus = 200;
    std::string html;
    std::string location;
};

struct GatewaySettings {
    std::vector<Merchant> merchants;
    std::string baseURL;  // "http://host:port", where the challenge pages live
    std::chrono::seconds checkTokenWindow{300};
    std::chrono::milliseconds slowCardDelay{0};
    std::function<std::chrono::system_clock::time_point()> now;
};

using MerchantsById = std::map<std::string, Merchant, std::less<>>;
// Throws std::invalid_argument when a merchant ID is empty or repeated.
MerchantsById merchantsById(const std::vector<Merchant>& merchants);

// The gateway without its HTTP server: reads request messages, keeps the ledger and builds the
// replies and pages. Thread-safe.
class Gateway {
public:
    explicit Gateway(GatewaySettings settings);

    // A body posted to the verification endpoint.
    Reply authorize(std::string_view body);
    // A body posted to the other endpoint: queries ("7") and reversals ("9").
    Reply other(std::string_view body);

    Page challengePage(std::string_view challengeId, Language language) const;
    Page answerChallenge(std::string_view challengeId, bool approve);
    Page returnPage(std::string_view challengeId, Language language) const;

    std::optional<Order> order(std::string_view merchantId, std::string_view orderNo) const;
    std::size_t requestCount(RequestKind kind) const;

private:
    // What every request message passes: its fields, its merchant, its check token, its E60.
    struct Verified {
        const Merchant* merchant;
        Triggers triggers;
    };
    std::variant<Verified, Refusal> verify(const Fields& fields,
                                           std::initializer_list<std::string_view> required) const;
    const Merchant* merchant(std::string_view merchantId) const;
    bool checkTokenIsValid(const Fields& fields, const Merchant& merchant) const;
    std::string today() const;
    Reply query(const Fields& fields, const Merchant& merchant, const Triggers& triggers);
    Reply reverse(const Fields& fields, const Merchant& merchant, const Triggers& triggers);
    void count(RequestKind kind);

    GatewaySettings settings_;
    MerchantsById merchants_;
    Ledger ledger_;
    std::array<std::atomic<std::size_t>, 4> counts_{};
};

}  // namespace veltrane::sandbox
