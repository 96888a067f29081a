#include "Gateway.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "CheckToken.h"
#include "Pages.h"
#include "veltrane/console.h"

namespace veltrane::sandbox {
namespace {

using Item = std::pair<std::string_view, std::string_view>;

// What the sandbox's own console lines mask, as it masks card data: the card number, expiry,
// security code and token of requests; the token and expiry of replies; and check tokens, a digest
// of the card data, in both.
constexpr std::array<std::string_view, 5> kRequestSecretKeys = {"T13", "T14", "E01", "T16", "checktoken"};
// R37 is not listed, since the replies built here put only an already masked card number in it.
constexpr std::array<std::string_view, 3> kReplySecretKeys = {"R34", "R35", "checktoken"};

// Items joined as the key/value reply form; no value may hold "&".
std::string replyText(std::initializer_list<Item> items) {
    std::string text;
    for (const auto& [key, value] : items) {
        // The separator goes before each item but the first. An item with an empty value still
        // writes its key, so an approval without a token carries "R34=".
        if (!text.empty()) text.push_back('&');
        text.append(key).append("=").append(value);
    }
    return text;
}

std::string_view kindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::Authorization:
            return "authorization";
        case RequestKind::Query:
            return "query";
        case RequestKind::Reversal:
            return "reversal";
        case RequestKind::Other:
            return "request";
    }
    // Reached only by a value outside the enumerators.
    return "request";
}

// Masks only a line that is printed. Unlike console::printMasked, which cuts a long text before it
// masks it, the whole text is masked and the line then cut.
void printMasked(std::string_view label, std::string_view text, std::span<const std::string_view> keys) {
    if (console::enabled(console::Level::info)) console::print(label, console::maskValues(text, keys));
}

void logRequest(RequestKind kind, std::string_view body) {
    // printMasked tests the level too; testing it here first also saves building the label.
    if (!console::enabled(console::Level::info)) return;
    printMasked("sandbox <= " + std::string(kindName(kind)), body, kRequestSecretKeys);
}

// Prints the reply and wraps it as HTTP 200. Refusals are sent as 200 as well, with the cause in
// retCode; a caller that needs another status, a delay or a broken connection changes the returned
// Reply.
Reply answer(std::string text, std::chrono::milliseconds delay = {}) {
    printMasked("sandbox =>", text, kReplySecretKeys);
    return Reply{200, std::move(text), false, delay};
}

Reply refuse(RequestKind kind, const Refusal& refusal) {
    console::print("sandbox refused " + std::string(kindName(kind)) + ":",
                   std::string(refusal.code) + " " + refusal.reason);
    return answer(replyText({{"retCode", refusal.code}, {"resultCode", refusal.reason}}));
}

// Both bounds are inclusive. The cast to unsigned char is needed because std::isdigit is undefined
// for negative values, which the bytes of non-ASCII text can be where char is signed.
bool isDigits(std::string_view text, std::size_t shortest, std::size_t longest) {
    return text.size() >= shortest && text.size() <= longest &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Reports the first empty name in the order of the list, so with T03 and T06 both missing the
// caller's order decides which is named. A field sent empty counts as missing, as fieldValue gives
// an empty text for both.
std::optional<Refusal> missingField(const Fields& fields, std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
        if (fieldValue(fields, name).empty())
            return Refusal{code::kMissingField, "field " + std::string(name) + " is missing"};
    }
    return std::nullopt;
}

// Runs after verify, which has already required T06 and T09. T13 and T14 may be absent in a token
// payment, so they are tested only when sent.
std::optional<Refusal> invalidAuthorizationValue(const Fields& fields) {
    const auto amount = fieldValue(fields, "T06");
    // "000" passes isDigits but holds nothing other than zeros, so find_first_not_of gives npos
    // and it is refused; "0100" is accepted.
    if (!isDigits(amount, 1, 12) || amount.find_first_not_of('0') == std::string_view::npos) {
        return Refusal{code::kInvalidValue, "T06 must be an amount of 1 to 12 digits above zero"};
    }
    const auto deposit = fieldValue(fields, "T09");
    if (deposit != "0" && deposit != "1") return Refusal{code::kInvalidValue, "T09 must be 0 or 1"};
    const auto cardNumber = fieldValue(fields, "T13");
    if (!cardNumber.empty() && !isDigits(cardNumber, 12, 19)) {
        return Refusal{code::kInvalidValue, "T13 must be a card number of 12 to 19 digits"};
    }
    const auto expiry = fieldValue(fields, "T14");
    if (!expiry.empty() && !isDigits(expiry, 4, 4)) {
        return Refusal{code::kInvalidValue, "T14 must be an expiry of 4 digits"};
    }
    return std::nullopt;
}

// The status reply of an order.
std::string statusText(const Order& order) {
    // settle fills R03, R04 and R17 only on approval; a pending or declined order sends them as
    // its Order was first built.
    return replyText({{"retCode", code::kSuccess},
                      {"R03", order.authCode},
                      {"R04", order.rrn},
                      {"R05", order.status},
                      {"R09", order.approvedAmount},
                      {"R10", order.depositAmount},
                      {"R14", order.orderDate},
                      {"R17", order.captureDate},
                      {"R37", order.maskedCard},
                      {"PAYWAY", order.payWay}});
}

// Both challengePage and answerChallenge redirect here, so a reloaded form and a fresh answer end
// at the same page.
std::string returnLocation(std::string_view baseURL, std::string_view challengeId) {
    return std::string(baseURL) + std::string(kReturnPath) + "?checktoken=" + std::string(challengeId);
}

// The return page's result string: both key sets the SDK's page controllers read.
std::string resultString(std::string_view retCode, std::string_view resultCode, const Challenge* challenge) {
    // A null challenge leaves the card, token and expiry empty but keeps their keys. The views
    // below read from *challenge and maskedCard, so both must live until replyText has copied
    // them.
    const std::string maskedCard = challenge != nullptr ? maskCard(challenge->card.cardNumber) : "";
    const std::string_view token = challenge != nullptr ? std::string_view(challenge->token) : "";
    const std::string_view expiry = challenge != nullptr ? std::string_view(challenge->card.expiry) : "";
    return replyText({{"retcode", retCode},
                      {"resultCode", resultCode},
                      {"trxtoken", token},
                      {"maskpan", maskedCard},
                      {"R34", token},
                      {"R35", expiry},
                      {"R37", maskedCard}});
}

}  // namespace

MerchantsById merchantsById(const std::vector<Merchant>& merchants) {
    MerchantsById byId;
    for (const auto& merchant : merchants) {
        // emplace does not overwrite and reports false for an ID already present, which is how a
        // repeat is noticed. An empty ID could not be addressed anyway, as verify refuses an empty
        // T03 as missing.
        if (merchant.merchantId.empty() || !byId.emplace(merchant.merchantId, merchant).second) {
            throw std::invalid_argument("every sandbox merchant needs its own, non-empty merchant ID");
        }
    }
    return byId;
}

// The map is built from settings_.merchants because the parameter has been moved from by then.
// This needs settings_ to stay declared before merchants_ in the class, since members are
// initialised in that order.
Gateway::Gateway(GatewaySettings settings)
    : settings_(std::move(settings)), merchants_(merchantsById(settings_.merchants)) {}

// The pointer leads into merchants_, which does not change after construction, so it stays valid
// as long as the Gateway and needs no lock.
const Merchant* Gateway::merchant(std::string_view merchantId) const {
    const auto found = merchants_.find(merchantId);
    return found == merchants_.end() ? nullptr : &found->second;
}

// The enumerator's number is the index, so RequestKind must fit the four slots of counts_.
void Gateway::count(RequestKind kind) {
    ++counts_[static_cast<std::size_t>(kind)];
}

std::size_t Gateway::requestCount(RequestKind kind) const {
    return counts_[static_cast<std::size_t>(kind)];
}

std::optional<Order> Gateway::order(std::string_view merchantId, std::string_view orderNo) const {
    return ledger_.find(merchantId, orderNo);
}

// Uses the same clock as the check-token test, so a replaced settings_.now moves both. It must be
// set: calling an empty std::function throws.
std::string Gateway::today() const {
    return localTimestamp(settings_.now()).substr(0, 8);
}

// The check token carries the order's currency as the app wrote it, which the message does not
// carry: T05 is the merchant's currency. Accept the one sent, the merchant's, and none (a request
// that left it empty).
bool Gateway::checkTokenIsValid(const Fields& fields, const Merchant& merchant) const {
    const auto prefixes = checkTokenPrefixes(fields, {fieldValue(fields, "T05"), merchant.currency, ""});
    return checkTokenMatches(fieldValue(fields, "checktoken"), prefixes, settings_.now(),
                             settings_.checkTokenWindow);
}

// The first failing test decides the refusal. The merchant has to be found before the check token
// is tested, because its currency is one of the candidates, and E60 is read last, so triggers take
// effect only in a message whose check token matched.
std::variant<Gateway::Verified, Refusal> Gateway::verify(
    const Fields& fields, std::initializer_list<std::string_view> required) const {
    if (auto refusal = missingField(fields, required)) return *refusal;
    // The local variable hides the method of the same name, hence this->.
    const Merchant* merchant = this->merchant(fieldValue(fields, "T03"));
    if (merchant == nullptr) return Refusal{code::kUnknownMerchant, "no sandbox merchant has this T03"};
    if (!checkTokenIsValid(fields, *merchant)) {
        return Refusal{code::kCheckTokenFailed, "the check token matches no second of the last " +
                                                    std::to_string(settings_.checkTokenWindow.count()) +
                                                    " s"};
    }
    auto triggers = parseTriggers(fieldValue(fields, "E60"));
    if (auto* refusal = std::get_if<Refusal>(&triggers)) return *refusal;
    return Verified{merchant, std::get<Triggers>(triggers)};
}

Reply Gateway::authorize(std::string_view body) {
    const RequestKind kind = RequestKind::Authorization;
    count(kind);
    auto decoded = decodeForm(body);
    if (auto* refusal = std::get_if<Refusal>(&decoded)) return refuse(kind, *refusal);
    const Fields& fields = std::get<Fields>(decoded);
    logRequest(kind, body);

    const bool tokenPayment = !fieldValue(fields, "T16").empty();
    auto verified = tokenPayment
                        ? verify(fields, {"T03", "T02", "T06", "T01", "T09", "checktoken"})
                        : verify(fields, {"T03", "T02", "T06", "T01", "T09", "T13", "T14", "checktoken"});
    if (auto* refusal = std::get_if<Refusal>(&verified)) return refuse(kind, *refusal);
    const auto& [merchant, triggers] = std::get<Verified>(verified);
    const auto type = fieldValue(fields, "T01");
    if (type == "7" || type == "9") {
        return refuse(kind, {code::kWrongEndpoint, "queries and reversals go to the other endpoint"});
    }
    if (auto refusal = invalidAuthorizationValue(fields)) return refuse(kind, *refusal);

    StoredCard card{merchant->merchantId, std::string(fieldValue(fields, "T13")),
                    std::string(fieldValue(fields, "T14"))};
    if (tokenPayment) {
        auto stored = ledger_.storedCard(fieldValue(fields, "T16"), merchant->merchantId);
        if (!stored) return refuse(kind, {code::kUnknownToken, "T16 is no token of this merchant"});
        card = std::move(*stored);
    }
    const CardBehaviour behaviour = cardBehaviour(card.cardNumber);
    const Answer fault = triggers.answer.value_or(behaviour.answer);
    const auto delay = std::max(triggers.authorizationDelay,
                                behaviour.slow ? settings_.slowCardDelay : std::chrono::milliseconds(0));

    switch (fault) {
        case Answer::Reset:
            console::print("sandbox =>", "(connection reset)");
            return Reply{200, "", true, delay};
        case Answer::Http500: {
            Reply reply =
                answer(replyText({{"retCode", code::kGatewayError}, {"resultCode", "gateway error"}}), delay);
            reply.httpStatus = 500;
            return reply;
        }
        case Answer::NoRetCode:
            return answer(replyText({{"resultCode", "approved"}, {"R37", maskCard(card.cardNumber)}}), delay);
        case Answer::Normal:
        case Answer::BadUtf8:
        case Answer::LostReset:
        case Answer::LostEmpty502:
        case Answer::LostTruncated:
            break;
    }
    // The order is recorded; the reply may yet be lost on its way.
    const auto answerOrLose = [&](std::string text) {
        Reply reply = answer(std::move(text), delay);
        switch (fault) {
            case Answer::LostReset:
                console::print("sandbox =>", "(recorded, then the connection reset)");
                reply.resetConnection = true;
                break;
            case Answer::LostEmpty502:
                console::print("sandbox =>", "(recorded, then HTTP 502 with an empty body)");
                reply.httpStatus = 502;
                reply.body.clear();
                break;
            case Answer::LostTruncated:
                console::print("sandbox =>", "(recorded, then the reply cut short)");
                reply.truncated = true;
                break;
            default:
                break;
        }
        return reply;
    };

    Order order;
    order.merchantId = merchant->merchantId;
    order.orderNo = fieldValue(fields, "T02");
    order.amount = fieldValue(fields, "T06");
    order.maskedCard = maskCard(card.cardNumber);
    order.payWay = tokenPayment ? "token" : "card";
    const bool capture = fieldValue(fields, "T09") == "1";
    const bool wantsToken = fieldValue(fields, "E55") == "1" && merchant->trxToken;
    if (behaviour.outcome == CardOutcome::Challenge) {
        order.status = status::kPendingChallenge;
        order.approvedAmount = "0";
        order.depositAmount = "0";
        order.orderDate = today();
    } else {
        settle(order, behaviour.outcome == CardOutcome::Approve, capture, today());
    }
    if (!ledger_.add(order)) {
        // Whatever state the order is in (declined, authorized, captured, reversed), its number is
        // taken; the refusal takes as long as the answer would have.
        Reply refused = refuse(kind, {code::kOrderNumberUsed, "this merchant already has order T02"});
        refused.delay = delay;
        return refused;
    }

    if (behaviour.outcome == CardOutcome::Challenge) {
        Challenge challenge;
        challenge.merchantId = merchant->merchantId;
        challenge.orderNo = order.orderNo;
        challenge.currency = merchant->currency;
        challenge.amount = order.amount;
        challenge.card = card;
        challenge.capture = capture;
        challenge.wantsToken = wantsToken;
        const std::string id = ledger_.openChallenge(std::move(challenge));
        return answerOrLose(replyText({{"retCode", code::kSuccess},
                                       {"resultCode", "challenge"},
                                       {"redirectUrl", settings_.baseURL + std::string(kChallengePath)},
                                       {"checktoken", id},
                                       {"R37", order.maskedCard},
                                       {"R35", card.expiry}}));
    }
    if (behaviour.outcome == CardOutcome::Decline) {
        return answerOrLose(replyText({{"retCode", code::kCardDeclined},
                                       {"resultCode", "declined by the issuer"},
                                       {"R37", order.maskedCard},
                                       {"R35", card.expiry}}));
    }
    std::string token;
    if (wantsToken) token = tokenPayment ? std::string(fieldValue(fields, "T16")) : ledger_.issueToken(card);
    const auto approval = [&](std::string_view resultCode) {
        return replyText({{"retCode", code::kSuccess},
                          {"resultCode", resultCode},
                          {"R37", order.maskedCard},
                          {"R35", card.expiry},
                          {"R34", token}});
    };
    if (fault != Answer::BadUtf8) return answerOrLose(approval("approved"));
    // The console line names the bytes instead of printing them.
    printMasked("sandbox =>", approval("approved<bytes that are not UTF-8>"), kReplySecretKeys);
    return Reply{200, approval("approved\xC3\x28\xFF\xFE"), false, delay};
}

// The kind is known only once T01 has been read, so counting waits for the decoding; a body that
// cannot be decoded counts as Other. Either way the request is counted once.
Reply Gateway::other(std::string_view body) {
    auto decoded = decodeForm(body);
    if (auto* refusal = std::get_if<Refusal>(&decoded)) {
        count(RequestKind::Other);
        return refuse(RequestKind::Other, *refusal);
    }
    const Fields& fields = std::get<Fields>(decoded);
    const auto type = fieldValue(fields, "T01");
    const RequestKind kind = type == "7"   ? RequestKind::Query
                             : type == "9" ? RequestKind::Reversal
                                           : RequestKind::Other;
    count(kind);
    logRequest(kind, body);

    // Tested before verify, unlike in authorize, so the wrong endpoint is reported even if fields
    // are missing or the check token fails.
    if (kind == RequestKind::Other) {
        return refuse(kind, {code::kWrongEndpoint, "T01 must be 7 (query) or 9 (reversal) here"});
    }
    auto verified = verify(fields, {"T03", "T02", "checktoken"});
    if (auto* refusal = std::get_if<Refusal>(&verified)) return refuse(kind, *refusal);
    const auto& [merchant, triggers] = std::get<Verified>(verified);
    return kind == RequestKind::Query ? query(fields, *merchant, triggers)
                                      : reverse(fields, *merchant, triggers);
}

// Only a found order waits for queryDelay; an unknown one is refused at once.
Reply Gateway::query(const Fields& fields, const Merchant& merchant, const Triggers& triggers) {
    const auto order = ledger_.find(merchant.merchantId, fieldValue(fields, "T02"));
    if (!order) return refuse(RequestKind::Query, {code::kUnknownOrder, "this merchant has no order T02"});
    return answer(statusText(*order), triggers.queryDelay);
}

Reply Gateway::reverse(const Fields& fields, const Merchant& merchant, const Triggers& triggers) {
    const RequestKind kind = RequestKind::Reversal;
    const auto orderNo = fieldValue(fields, "T02");
    if (triggers.refuseReversal) {
        if (!ledger_.find(merchant.merchantId, orderNo)) {
            return refuse(kind, {code::kUnknownOrder, "this merchant has no order T02"});
        }
        Reply reply = refuse(kind, {code::kReversalRefused, "reversal refused (revfail)"});
        reply.delay = triggers.reversalDelay;
        return reply;
    }
    const auto [outcome, order] = ledger_.reverse(merchant.merchantId, orderNo);
    switch (outcome) {
        case Ledger::ReversalOutcome::Reversed:
            return answer(statusText(order), triggers.reversalDelay);
        case Ledger::ReversalOutcome::UnknownOrder:
            return refuse(kind, {code::kUnknownOrder, "this merchant has no order T02"});
        case Ledger::ReversalOutcome::NotReversible:
            break;
    }
    console::print("sandbox refused reversal:",
                   std::string(code::kNotReversible) + " order status " + order.status);
    return answer(replyText({{"retCode", code::kNotReversible},
                             {"resultCode", "order is not authorized"},
                             {"R05", order.status}}),
                  triggers.reversalDelay);
}

// An unknown ID is left to returnPage, which answers 404. An answered challenge redirects, so
// going back to the form cannot offer the choice again.
Page Gateway::challengePage(std::string_view challengeId, Language language) const {
    const auto challenge = ledger_.challenge(challengeId);
    if (!challenge) return returnPage(challengeId, language);
    if (challenge->answered) return Page{303, "", returnLocation(settings_.baseURL, challengeId)};
    return Page{200, challengeHtml(*challenge, challengeId, language), ""};
}

// Redirects whatever the ledger says, since returnPage tells the cases apart. A second answer
// changes nothing, and the line printed for it shows the first result.
Page Gateway::answerChallenge(std::string_view challengeId, bool approve) {
    const auto challenge = ledger_.answerChallenge(challengeId, approve, today());
    if (challenge) {
        console::print("sandbox challenge of order " + challenge->orderNo + ":", challenge->resultCode);
    }
    return Page{303, "", returnLocation(settings_.baseURL, challengeId)};
}

// Only reads the ledger, so the page can be reloaded and gives the same result once the challenge
// is answered.
Page Gateway::returnPage(std::string_view challengeId, Language language) const {
    const auto challenge = ledger_.challenge(challengeId);
    if (!challenge) {
        return Page{404,
                    returnHtml(ReturnOutcome::Unknown,
                               resultString(code::kUnknownChallenge, "unknown challenge", nullptr), language),
                    ""};
    }
    if (!challenge->answered) {
        return Page{
            200,
            returnHtml(ReturnOutcome::Unanswered,
                       resultString(code::kChallengeUnanswered, "not answered yet", &*challenge), language),
            ""};
    }
    // The ledger sets either kSuccess or kChallengeDeclined on an answered challenge, so any code
    // but success is shown as declined.
    const ReturnOutcome outcome =
        challenge->retCode == code::kSuccess ? ReturnOutcome::Approved : ReturnOutcome::Declined;
    return Page{
        200,
        returnHtml(outcome, resultString(challenge->retCode, challenge->resultCode, &*challenge), language),
        ""};
}

}  // namespace veltrane::sandbox
