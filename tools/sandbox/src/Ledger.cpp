#include "Ledger.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "base/Hex.h"

namespace veltrane::sandbox {
namespace {

std::vector<unsigned char> randomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // RAND_bytes returns 1 on success only; without this test a failure would pass on the zeros
    // the vector starts with.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    return bytes;
}

std::string randomDigits(std::size_t count) {
    std::string digits;
    for (const unsigned char byte : randomBytes(count)) digits.push_back(static_cast<char>('0' + byte % 10));
    return digits;
}

}  // namespace

std::string maskCard(std::string_view cardNumber) {
    // Shorter texts become all stars, because size() - 10 below would wrap around. A number of 16
    // digits shows the first 6 and the last 4 with 6 stars between, so its length is kept.
    if (cardNumber.size() < 10) return std::string(cardNumber.size(), '*');
    return std::string(cardNumber.substr(0, 6)) + std::string(cardNumber.size() - 10, '*') +
           std::string(cardNumber.substr(cardNumber.size() - 4));
}

std::string randomHex(std::size_t bytes) {
    return veltrane::internal::hexString(randomBytes(bytes));
}

// Sets status, amounts and dates together so that they agree: an amount of 1500 approved without
// capture gets approvedAmount 1500, depositAmount 0 and no capture date. For an order already in
// the ledger the caller must hold its lock.
void settle(Order& order, bool approved, bool capture, std::string_view today) {
    order.orderDate = today;
    if (!approved) {
        order.status = status::kDeclined;
        order.approvedAmount = "0";
        order.depositAmount = "0";
        return;
    }
    order.status = capture ? status::kCaptured : status::kAuthorized;
    order.approvedAmount = order.amount;
    order.depositAmount = capture ? order.amount : "0";
    order.captureDate = capture ? std::string(today) : "";
    order.authCode = randomDigits(6);
    order.rrn = randomDigits(12);
}

bool Ledger::add(const Order& order) {
    std::lock_guard lock(mutex_);
    // emplace leaves an order already present untouched and returns its position, which the status
    // test below uses.
    const auto [found, added] = orders_.emplace(OrderKey{order.merchantId, order.orderNo}, order);
    if (added) return true;
    // An order whose challenge was never answered may be paid again, and the old attempt's challenge
    // goes with it. A declined or reversed order keeps its number for good, as at a gateway.
    if (found->second.status != status::kPendingChallenge) return false;
    std::erase_if(challenges_, [&](const auto& challenge) {
        return challenge.second.merchantId == order.merchantId && challenge.second.orderNo == order.orderNo;
    });
    found->second = order;
    return true;
}

std::optional<Order> Ledger::find(std::string_view merchantId, std::string_view orderNo) const {
    std::lock_guard lock(mutex_);
    const auto found = orders_.find(OrderKey{merchantId, orderNo});
    if (found == orders_.end()) return std::nullopt;
    return found->second;
}

std::pair<Ledger::ReversalOutcome, Order> Ledger::reverse(std::string_view merchantId,
                                                          std::string_view orderNo) {
    std::lock_guard lock(mutex_);
    const auto found = orders_.find(OrderKey{merchantId, orderNo});
    if (found == orders_.end()) return {ReversalOutcome::UnknownOrder, Order{}};
    Order& order = found->second;
    // Only the status changes in a reversal; amounts and codes stay. A second reversal finds
    // kReversed and is turned down, with the order returned so that its status can be reported.
    if (order.status != status::kAuthorized && order.status != status::kCaptured) {
        return {ReversalOutcome::NotReversible, order};
    }
    order.status = status::kReversed;
    return {ReversalOutcome::Reversed, order};
}

std::string Ledger::issueToken(StoredCard card) {
    std::lock_guard lock(mutex_);
    return issueTokenLocked(std::move(card));
}

// The caller holds mutex_. answerChallenge already has it when it needs a token and must not lock
// it again through issueToken.
std::string Ledger::issueTokenLocked(StoredCard card) {
    std::string token = randomHex(16);
    cards_.emplace(token, std::move(card));
    return token;
}

std::optional<StoredCard> Ledger::storedCard(std::string_view token, std::string_view merchantId) const {
    std::lock_guard lock(mutex_);
    const auto found = cards_.find(token);
    // A token of another merchant looks the same to the caller as one that does not exist.
    if (found == cards_.end() || found->second.merchantId != merchantId) return std::nullopt;
    return found->second;
}

std::string Ledger::openChallenge(Challenge challenge) {
    std::lock_guard lock(mutex_);
    std::string id = randomHex(20);
    challenges_.emplace(id, std::move(challenge));
    return id;
}

std::optional<Challenge> Ledger::challenge(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = challenges_.find(id);
    if (found == challenges_.end()) return std::nullopt;
    return found->second;
}

std::optional<Challenge> Ledger::answerChallenge(std::string_view id, bool approve, std::string_view today) {
    std::lock_guard lock(mutex_);
    const auto found = challenges_.find(id);
    if (found == challenges_.end()) return std::nullopt;
    Challenge& challenge = found->second;
    // The first answer stands: a decline sent after an approval returns the stored approval, and
    // neither settles the order again nor issues a second token.
    if (challenge.answered) return challenge;

    challenge.answered = true;
    const auto order = orders_.find(OrderKey{challenge.merchantId, challenge.orderNo});
    // The date is that of the answer, replacing the one set when the challenge was opened.
    if (order != orders_.end()) settle(order->second, approve, challenge.capture, today);
    if (approve) {
        challenge.retCode = code::kSuccess;
        challenge.resultCode = "approved";
        if (challenge.wantsToken) challenge.token = issueTokenLocked(challenge.card);
    } else {
        challenge.retCode = code::kChallengeDeclined;
        challenge.resultCode = "declined by the cardholder";
    }
    return challenge;
}

}  // namespace veltrane::sandbox
