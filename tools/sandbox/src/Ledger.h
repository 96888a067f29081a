#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::sandbox {

// The card behind a transaction token.
struct StoredCard {
    std::string merchantId;
    std::string cardNumber;
    std::string expiry;
};

// An authorization waiting for the cardholder's answer on the challenge page.
struct Challenge {
    std::string merchantId;
    std::string orderNo;
    std::string currency;
    std::string amount;
    StoredCard card;
    bool capture = false;     // the deposit flag T09 was "1"
    bool wantsToken = false;  // E55 "1" and the merchant allows tokens
    // Set once answered.
    bool answered = false;
    std::string retCode;
    std::string resultCode;
    std::string token;
};

// First six and last four digits, the rest as "*".
std::string maskCard(std::string_view cardNumber);
// Random lower-case hex of `bytes` random bytes.
std::string randomHex(std::size_t bytes);

// Fills the order's status, amounts and codes for an approved (captured when `capture`) or a
// declined authorization on the local date `today` (yyyyMMdd).
void settle(Order& order, bool approved, bool capture, std::string_view today);

// Orders, transaction tokens and open challenges. Every member is thread-safe and each call is
// one atomic step, so concurrent requests for the same order see it in one state or the next.
class Ledger {
public:
    // Adds an order, or replaces one of the number whose challenge was never answered (its challenge
    // goes); false when the merchant already has one otherwise.
    bool add(const Order& order);
    std::optional<Order> find(std::string_view merchantId, std::string_view orderNo) const;

    enum class ReversalOutcome { Reversed, UnknownOrder, NotReversible };
    // Reverses an authorized or captured order; returns the order as it stands afterwards.
    std::pair<ReversalOutcome, Order> reverse(std::string_view merchantId, std::string_view orderNo);

    // Stores the card and returns its new token.
    std::string issueToken(StoredCard card);
    // The card behind `token` when the token belongs to `merchantId`.
    std::optional<StoredCard> storedCard(std::string_view token, std::string_view merchantId) const;

    // Keeps the challenge and returns its identifier (40 hex digits).
    std::string openChallenge(Challenge challenge);
    std::optional<Challenge> challenge(std::string_view id) const;
    // Applies the first answer to the challenge and its order (issuing the token when wanted);
    // later answers change nothing. Returns the challenge as it stands, none when unknown.
    std::optional<Challenge> answerChallenge(std::string_view id, bool approve, std::string_view today);

private:
    using OrderKey = std::pair<std::string, std::string>;  // merchant ID, order number

    std::string issueTokenLocked(StoredCard card);

    mutable std::mutex mutex_;
    std::map<OrderKey, Order> orders_;
    std::map<std::string, StoredCard, std::less<>> cards_;
    std::map<std::string, Challenge, std::less<>> challenges_;
};

}  // namespace veltrane::sandbox
