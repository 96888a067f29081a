/*
 * Builds the two HTML pages of the challenge flow as strings, without keeping any state. A page
 * takes its wording from one of two constant tables chosen by Language, opens with pageStart, adds
 * its own part and closes with kPageEnd. Values from requests and orders pass through escapeHtml
 * on their way into markup, while the result string goes through scriptString because it lands
 * inside a script. The challenge page ends in two forms that post the cardholder's answer back
 * with the challenge's identifier.
 */
#include "Pages.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace veltrane::sandbox {
namespace {

// The tables below fill this by position, so a new field needs its text at the same place in both.
// A text missing at the end would still compile and show as nothing.
struct Texts {
    std::string_view htmlLanguage;
    std::string_view challengeTitle;
    std::string_view merchant;
    std::string_view orderNo;
    std::string_view amount;
    std::string_view card;
    std::string_view approve;
    std::string_view decline;
    std::string_view approved;
    std::string_view declined;
    std::string_view unanswered;
    std::string_view unknown;
};

constexpr Texts kEnglish{"en",
                         "Confirm this payment",
                         "Merchant",
                         "Order number",
                         "Amount",
                         "Card",
                         "Approve",
                         "Decline",
                         "Payment approved",
                         "Payment declined",
                         "This payment is still waiting for your answer",
                         "This payment is unknown"};
// These bytes reach the browser unchanged, which is why pageStart declares the charset as UTF-8.
constexpr Texts kChinese{"zh-Hant",
                         "確認這筆付款",
                         "商店",
                         "訂單編號",
                         "金額",
                         "卡號",
                         "核准",
                         "拒絕",
                         "付款成功",
                         "付款未成功",
                         "這筆付款仍在等待您的確認",
                         "查無這筆付款"};

// The tables are constants that live as long as the program, so the reference and its views stay
// valid.
const Texts& texts(Language language) {
    return language == Language::TraditionalChinese ? kChinese : kEnglish;
}

// Covers text between tags and quoted attribute values alike. It reads the input once and writes
// to a new string, so the "&" of a replacement is not escaped again: "a<b" becomes "a&lt;b". Bytes
// of multi-byte UTF-8 characters match no case and pass through.
std::string escapeHtml(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A JavaScript string literal that is safe inside a <script> element.
std::string scriptString(std::string_view text) {
    // dump() adds the surrounding quotes and escapes quotes, backslashes and control characters.
    // The text must be UTF-8, since dump() throws on other bytes.
    const std::string literal = nlohmann::json(std::string(text)).dump();
    std::string safe;
    for (const char c : literal) {
        // An HTML parser ends a script at "</script" even inside a string literal. With "<"
        // written as an escape that sequence cannot appear, and JavaScript still reads the
        // original character.
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    return safe;
}

// The gateway's amount is in hundredths of the currency unit, and shows as the SDK's payment page
// shows it: "1500" is "15.00 USD", or "15 TWD" in a currency spent in whole units. Any other text
// shows as it is.
std::string amountText(std::string_view amount, std::string_view currency) {
    std::string text(amount);
    // Only plain digits are reformatted, so "-5" or "1.5" keeps its form.
    if (!amount.empty() && amount.find_first_not_of("0123456789") == std::string_view::npos) {
        std::string digits(amount);
        // Leaves at least one digit in front of the last two: "5" becomes "005" and shows as
        // "0.05".
        if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
        std::string units = digits.substr(0, digits.size() - 2);
        // Drops leading zeros but keeps the last digit, so "00015" becomes "15" and "0" stays. For
        // all zeros the search gives npos, and the minimum turns that into size() - 1.
        units.erase(0, std::min(units.find_first_not_of('0'), units.size() - 1));
        // Works from the right, so an inserted comma does not shift the places still to come:
        // "1234567" becomes "1234,567", then "1,234,567". The loop stops with three digits or
        // fewer in front.
        for (auto at = units.size(); at > 3; at -= 3) units.insert(at - 3, ",");
        const std::string hundredths = digits.substr(digits.size() - 2);
        const bool wholeUnits = currency == "TWD" || currency == "JPY" || currency == "KRW";
        // Hundredths that are not zero show even in a whole-unit currency: "1550" in TWD is
        // "15.50".
        text = hundredths == "00" && wholeUnits ? units : units + "." + hundredths;
    }
    // With no amount the currency stands alone, without a leading space.
    if (!currency.empty()) text.append(text.empty() ? "" : " ").append(currency);
    return text;
}

// The look of a card issuer's confirmation page: one card in the middle, two full-width buttons.
constexpr std::string_view kPageStyle =
    "<style>\n"
    "body{margin:0;padding:16px;background:#eef1f5;color:#1f2933;"
    "font:16px/1.4 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
    "main{max-width:420px;margin:16px auto;padding:16px;background:#fff;border:1px solid #d5dbe3;"
    "border-radius:10px}\n"
    "h1{margin:0 0 16px;font-size:1.4em}\n"
    "dl{display:grid;grid-template-columns:auto 1fr;gap:10px 16px;margin:0 0 20px}\n"
    "dt{color:#52606d}dd{margin:0;text-align:right;overflow-wrap:anywhere}\n"
    "form{margin:0 0 10px}\n"
    "button{width:100%;padding:12px;border:1px solid #0b5394;border-radius:8px;background:#fff;"
    "color:#0b5394;font:inherit;font-weight:600}\n"
    "#approve{background:#0b5394;color:#fff}\n"
    "</style>\n";

// Leaves html, body and main open, so whatever a page adds must be followed by kPageEnd. The title
// is escaped here and callers pass it raw.
std::string pageStart(const Texts& t, std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(t.htmlLanguage) +
           "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           escapeHtml(title) + "</title>\n" + std::string(kPageStyle) + "</head>\n<body>\n<main>\n";
}

constexpr std::string_view kPageEnd = "</main>\n</body>\n</html>\n";

// One form for each button, so the hidden field alone carries the answer. `answer` goes in
// unescaped and must be a fixed word: it is the posted value, which the POST route compares with
// "approve", and also the button's id, which the style rule #approve matches.
std::string answerForm(std::string_view challengeId, std::string_view answer, std::string_view label) {
    return R"(<form method="post" action=")" + std::string(kChallengePath) +
           "\">\n<input type=\"hidden\" name=\"checktoken\" value=\"" + escapeHtml(challengeId) +
           "\">\n<input type=\"hidden\" name=\"answer\" value=\"" + std::string(answer) +
           "\">\n<button type=\"submit\" id=\"" + std::string(answer) + "\">" + escapeHtml(label) +
           "</button>\n</form>\n";
}

}  // namespace

// Looks only at the first two letters after any spaces and ignores q-values: "zh-TW,en;q=0.8"
// gives Chinese and "en-US,zh" English. Any "zh" variant gets the Traditional Chinese texts.
Language pageLanguage(std::string_view acceptLanguage) {
    const auto first = acceptLanguage.find_first_not_of(' ');
    // Also guarantees that the second letter read below exists.
    if (first == std::string_view::npos || acceptLanguage.size() - first < 2) return Language::English;
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can be.
    const bool chinese = std::tolower(static_cast<unsigned char>(acceptLanguage[first])) == 'z' &&
                         std::tolower(static_cast<unsigned char>(acceptLanguage[first + 1])) == 'h';
    return chinese ? Language::TraditionalChinese : Language::English;
}

std::string challengeHtml(const Challenge& challenge, std::string_view challengeId, Language language) {
    const Texts& t = texts(language);
    std::string html = pageStart(t, t.challengeTitle);
    html += "<h1>" + escapeHtml(t.challengeTitle) + "</h1>\n<dl>\n";
    // The values are strings of their own because amountText and maskCard return new ones. The
    // card number enters the page only in its masked form.
    const std::pair<std::string_view, std::string> rows[] = {
        {t.merchant, challenge.merchantId},
        {t.orderNo, challenge.orderNo},
        {t.amount, amountText(challenge.amount, challenge.currency)},
        {t.card, maskCard(challenge.card.cardNumber)},
    };
    for (const auto& [label, value] : rows) {
        html += "<dt>" + escapeHtml(label) + "</dt><dd>" + escapeHtml(value) + "</dd>\n";
    }
    html += "</dl>\n";
    html += answerForm(challengeId, "approve", t.approve);
    html += answerForm(challengeId, "decline", t.decline);
    html += kPageEnd;
    return html;
}

std::string returnHtml(ReturnOutcome outcome, std::string_view resultString, Language language) {
    const Texts& t = texts(language);
    // The last branch takes whatever is not one of the three named outcomes.
    const std::string_view headline = outcome == ReturnOutcome::Approved     ? t.approved
                                      : outcome == ReturnOutcome::Declined   ? t.declined
                                      : outcome == ReturnOutcome::Unanswered ? t.unanswered
                                                                             : t.unknown;
    std::string html = pageStart(t, headline);
    html += "<h1>" + escapeHtml(headline) + "</h1>\n";
    html += "<script>\nfunction returnRST() {\n  return " + scriptString(resultString) + ";\n}\n</script>\n";
    html += kPageEnd;
    return html;
}

}  // namespace veltrane::sandbox
