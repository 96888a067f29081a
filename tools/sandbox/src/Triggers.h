#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "Form.h"

// How a request asks the sandbox to behave: through its card number (T13, or the card behind a
// token) for authorizations, and through words in the free field E60 for every kind.
namespace veltrane::sandbox {

enum class CardOutcome { Approve, Decline, Challenge };

// How an authorization is answered once it has been processed.
enum class Answer {
    Normal,
    Reset,      // the connection is reset; nothing is recorded
    Http500,    // HTTP 500 with a gateway-error body; nothing is recorded
    NoRetCode,  // a reply without "retCode"; nothing is recorded
    BadUtf8,    // recorded as usual; the reply carries bytes that are not UTF-8
    // Recorded as usual, then the reply is lost on its way:
    LostReset,      // the connection is reset
    LostEmpty502,   // HTTP 502 with an empty body
    LostTruncated,  // the headers and half the body, then the connection closes
};

struct CardBehaviour {
    CardOutcome outcome = CardOutcome::Approve;
    Answer answer = Answer::Normal;
    bool slow = false;  // answers after Options::slowCardDelay
};

CardBehaviour cardBehaviour(std::string_view cardNumber);

// E60 holds words separated by ",". The SDK re-sends an authorization's E60 with its query and
// reversal, so each word acts on one kind of request only.
struct Triggers {
    std::chrono::milliseconds authorizationDelay{0};  // "delay:<ms>"
    std::chrono::milliseconds queryDelay{0};          // "querydelay:<ms>"
    std::chrono::milliseconds reversalDelay{0};       // "reversaldelay:<ms>"
    std::optional<Answer> answer;  // "reset", "http500", "noretcode", "badutf8", "lostreset", "lost502",
                                   // "losttruncated"
    bool refuseReversal = false;   // "revfail"
};

inline constexpr std::chrono::milliseconds kLongestDelay{120'000};

// Words the sandbox does not know are left alone: E60 stays the merchant's free field. A delay that
// is not a number of milliseconds up to kLongestDelay is refused.
std::variant<Triggers, Refusal> parseTriggers(std::string_view e60);

}  // namespace veltrane::sandbox
