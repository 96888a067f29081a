/*
 * Turns a card number, or the words of E60, into settings for how the sandbox answers. The two
 * lookups share no state: cardBehaviour compares the whole number with fixed test cards, while
 * parseTriggers splits E60 at commas and checks each word against its tables. A malformed delay
 * ends parsing at once, and the Refusal replaces whatever Triggers were gathered.
 */
#include "Triggers.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::sandbox {
namespace {

std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view digits) {
    // Six digits are enough for kLongestDelay (120000) and keep std::stol from overflowing. So
    // 999999 passes here and fails the limit below, while 0000500 is refused for its length.
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return std::nullopt;
    }
    const std::chrono::milliseconds delay{std::stol(std::string(digits))};
    if (delay > kLongestDelay) return std::nullopt;
    return delay;
}

}  // namespace

CardBehaviour cardBehaviour(std::string_view cardNumber) {
    if (cardNumber == card::kDecline) return {CardOutcome::Decline};
    if (cardNumber == card::kChallenge) return {CardOutcome::Challenge};
    if (cardNumber == card::kSlow) return {CardOutcome::Approve, Answer::Normal, true};
    if (cardNumber == card::kReset) return {CardOutcome::Approve, Answer::Reset};
    if (cardNumber == card::kHttp500) return {CardOutcome::Approve, Answer::Http500};
    if (cardNumber == card::kNoRetCode) return {CardOutcome::Approve, Answer::NoRetCode};
    if (cardNumber == card::kBadUtf8) return {CardOutcome::Approve, Answer::BadUtf8};
    // Any other number gets the member defaults: approved, answered normally, not slow.
    return {};
}

std::variant<Triggers, Refusal> parseTriggers(std::string_view e60) {
    Triggers triggers;
    const struct {
        std::string_view prefix;
        std::chrono::milliseconds Triggers::*delay;
    } delays[] = {
        {"delay:", &Triggers::authorizationDelay},
        {"querydelay:", &Triggers::queryDelay},
        {"reversaldelay:", &Triggers::reversalDelay},
    };
    const struct {
        std::string_view word;
        Answer answer;
    } answers[] = {
        {"reset", Answer::Reset},
        {"http500", Answer::Http500},
        {"noretcode", Answer::NoRetCode},
        {"badutf8", Answer::BadUtf8},
        {"lostreset", Answer::LostReset},
        {"lost502", Answer::LostEmpty502},
        {"losttruncated", Answer::LostTruncated},
    };

    std::size_t start = 0;
    // With "delay:500,revfail" (17 characters) start goes 0, 10, 18. The last word has no comma,
    // so std::min turns npos into the size, and the next start lies past it and ends the loop.
    while (start <= e60.size()) {
        const std::size_t end = std::min(e60.find(',', start), e60.size());
        const std::string_view word = e60.substr(start, end - start);
        start = end + 1;
        if (word == "revfail") triggers.refuseReversal = true;
        for (const auto& a : answers) {
            // The last matching word wins: "reset,http500" leaves Http500.
            if (word == a.word) triggers.answer = a.answer;
        }
        for (const auto& d : delays) {
            // The prefix must open the word, so "querydelay:5" does not also set
            // authorizationDelay.
            if (!word.starts_with(d.prefix)) continue;
            const auto delay = parseMilliseconds(word.substr(d.prefix.size()));
            if (!delay) {
                return Refusal{code::kInvalidValue, "E60 " + std::string(d.prefix) +
                                                        " needs milliseconds from 0 to " +
                                                        std::to_string(kLongestDelay.count())};
            }
            triggers.*(d.delay) = *delay;
        }
    }
    return triggers;
}

}  // namespace veltrane::sandbox
