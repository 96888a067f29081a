#pragma once

#include <string>
#include <string_view>

#include "Gateway.h"
#include "Ledger.h"

// The challenge flow's pages: plain HTML in English or Traditional Chinese.
namespace veltrane::sandbox {

inline constexpr std::string_view kChallengePath = "/challenge";
inline constexpr std::string_view kReturnPath = "/returnURL.jsp";

// The language the browser prefers first ("Accept-Language"): Chinese for "zh...", else English.
Language pageLanguage(std::string_view acceptLanguage);

// The order and two buttons that post the answer back to kChallengePath.
std::string challengeHtml(const Challenge& challenge, std::string_view challengeId, Language language);

enum class ReturnOutcome { Approved, Declined, Unanswered, Unknown };
// The return page: a headline for the cardholder and returnRST(), which gives `resultString`.
std::string returnHtml(ReturnOutcome outcome, std::string_view resultString, Language language);

}  // namespace veltrane::sandbox
