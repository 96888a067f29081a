// The customer with the headless backend: what the page would post, and the challenge answered
// over HTTP, since there is no engine to run either page.
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Customer.h"

namespace veltrane::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHandler = "ToApp";

std::string unescapeHtml(std::string text) {
    const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    // "&amp;" has to come last: "&amp;lt;" must become "&lt;" and stop there, while replacing it
    // first would end in "<". Each search resumes behind the character just written, so
    // "&amp;amp;" becomes "&amp;" and is not read again.
    for (const auto& [entity, character] : entities) {
        for (auto at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + character.size()))
            text.replace(at, entity.size(), character);
    }
    return text;
}

// The data-* attributes of the page's order element, as its script reads them; a placeholder the
// launch did not fill reads as empty.
std::map<std::string, std::string> orderData(const std::string& html) {
    std::map<std::string, std::string> data;
    // Only the text from the id to the next ">" is searched, so the data-* attributes must follow
    // the id in the tag and no value may hold a raw ">". A missing id or an unclosed tag gives an
    // empty map.
    const auto start = html.find("id=\"order\"");
    const auto end = start == std::string::npos ? start : html.find('>', start);
    if (end == std::string::npos) return data;
    const std::string element = html.substr(start, end - start);
    static const std::regex attribute(R"re(data-([a-z-]+)="([^"]*)")re");
    static const std::regex placeholder(R"re(^@=[A-Za-z0-9]+=@$)re");
    for (std::sregex_iterator it(element.begin(), element.end(), attribute), last; it != last; ++it) {
        const std::string value = unescapeHtml((*it)[2]);
        // The whole value must be a placeholder: "@=Amount=@" reads as empty, while "No.
        // @=Amount=@" is kept as it stands.
        data[(*it)[1]] = std::regex_match(value, placeholder) ? "" : value;
    }
    return data;
}

// Drops spaces, slashes and anything else typed between the digits: "12/30" becomes "1230".
std::string digitsOf(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits += c;
    }
    return digits;
}

// The page's own rule: no value may hold "&", which would split the message.
std::string messageValue(std::string value) {
    // The replacement holds no "&" byte, so searching again from the same position moves on and
    // ends.
    for (auto at = value.find('&'); at != std::string::npos; at = value.find('&', at))
        value.replace(at, 1, "\xEF\xBC\x86");  // U+FF06, the full-width ampersand
    return value;
}

struct Address {
    std::string origin;  // scheme, host and port
    std::string target;  // path and query
};
std::optional<Address> split(const std::string& url) {
    static const std::regex parts(R"re(^(https?://[^/]+)(/.*)?$)re");
    std::smatch match;
    if (!std::regex_match(url, match, parts)) return std::nullopt;
    return Address{match[1], match[2].matched ? std::string(match[2]) : "/"};
}

// Plays the customer against whatever page the app screen presents at the moment of each call.
// typeCard only stores the digits, and pressPay posts them, so it must come after typeCard: with
// no expiry of four digits it returns false. answerChallenge follows when the payment is
// challenged. A step that cannot be done returns false.
class HeadlessCustomer : public Customer {
public:
    explicit HeadlessCustomer(std::shared_ptr<ui::ViewController> appScreen)
        : appScreen_(std::move(appScreen)) {}

    bool waitForPage(std::chrono::milliseconds patience) override {
        return headless::runUntil([this] { return !pageHtml().empty(); }, patience);
    }

    bool typeCard(std::string_view number, std::string_view expiry, std::string_view cvc) override {
        if (pageHtml().empty()) return false;
        number_ = digitsOf(number);
        expiry_ = digitsOf(expiry);
        cvc_ = digitsOf(cvc);
        return true;
    }

    bool pressPay() override {
        const auto page = presentedPage(*appScreen_);
        if (!page || expiry_.size() != 4) return false;
        auto data = orderData(pageHtml());
        // operator[] gives an empty text for an attribute the page lacks, so nothing throws here;
        // this is why data is not const.
        const std::string currency =
            !data["real-currency"].empty() ? data["real-currency"] : data["currency"];
        // An array and not a map, as the message keeps this order. The halves of the expiry are
        // swapped, "1230" going out as "3012", and the security code is sent only if the page asks
        // for it.
        const std::pair<const char*, std::string> items[] = {
            {"trxType", data["trx-type"]},
            {"merid", data["merid"]},
            {"amount", data["amount"]},
            {"orderNumber", data["order-number"]},
            {"card", number_},
            {"expiration", expiry_.substr(2, 2) + expiry_.substr(0, 2)},
            {"orderdesc", data["order-description"]},
            {"currency", currency},
            {"cvc", data["cvc2-flag"] == "true" ? cvc_ : ""},
            {"depositFlag", data["deposit-flag"]},
            {"trxTokenFlag", data["trx-token-flag"]},
            {"queryFlag", data["query-flag"]},
        };
        std::string message;
        for (const auto& [key, value] : items) {
            if (!message.empty()) message += '&';
            message.append(key).append("=").append(messageValue(value));
        }
        return headless::postScriptMessage(*page, kHandler, web::ScriptValue::fromText(std::move(message)));
    }

    bool pressCancel() override {
        const auto page = presentedPage(*appScreen_);
        // Cancelling uses the same handler as paying, with the bare text "close" in place of a
        // key/value message.
        return page && headless::postScriptMessage(*page, kHandler, web::ScriptValue::fromText("close"));
    }

    // Fetches the challenge page, posts its form, fetches the return page and hands its result to
    // the SDK. The patience applies to each of the two waits separately, so the call can take
    // longer than that.
    bool answerChallenge(bool approve, std::chrono::milliseconds patience) override {
        // The SDK asks for the gateway's page: its address is the last load requested.
        std::shared_ptr<web::WebView> page;
        std::optional<web::URL> challenge;
        headless::runUntil(
            [&] {
                page = presentedPage(*appScreen_);
                if (!page) return false;
                const auto loads = headless::loads(*page);
                // A page loaded from HTML has no request, so the wait goes on until the latest
                // load carries an address.
                if (!loads.empty() && loads.back().request) challenge = loads.back().request;
                return challenge.has_value();
            },
            patience);
        if (!challenge) return false;
        const auto address = split(challenge->absoluteString());
        if (!address) return false;
        httplib::Client gateway(address->origin);
        const auto shown = gateway.Get(address->target);
        if (!shown || shown->status != 200) return false;
        static const std::regex form(
            R"re(<form method="post" action="([^"]+)">\s*<input type="hidden" name="checktoken" value="([^"]*)">)re");
        std::smatch match;
        if (!std::regex_search(shown->body, match, form)) return false;
        const httplib::Params answer = {{"checktoken", unescapeHtml(match[2])},
                                        {"answer", approve ? "approve" : "decline"}};
        const auto answered = gateway.Post(match[1].str(), answer);
        // The client does not follow redirects by default, so the 303 and its Location can be read
        // here.
        if (!answered || answered->status != 303 || !answered->has_header("Location")) return false;
        const std::string location = answered->get_header_value("Location");
        // A Location that is only a path gets the challenge page's origin in front.
        const auto returnPage =
            web::URL::fromString(location.starts_with("/") ? address->origin + location : location);
        const auto returnAddress = returnPage ? split(returnPage->absoluteString()) : std::nullopt;
        if (!returnAddress) return false;
        // Uses the client made for the challenge page, so the return page has to be on the same
        // origin.
        const auto result = gateway.Get(returnAddress->target);
        static const std::regex script(R"re(function returnRST\(\) \{\s*return ("(?:[^"\\]|\\.)*");)re");
        if (!result || !std::regex_search(result->body, match, script)) return false;
        // The script holds the result as a quoted literal; parsing it as JSON undoes the escapes.
        // With exceptions turned off a bad literal gives a discarded value, which is no string and
        // ends in false.
        const auto text = nlohmann::json::parse(match[1].str(), nullptr, false);
        if (!text.is_string()) return false;

        // The engine would now show the challenge page, then the return page, and the SDK would ask
        // the latter for returnRST().
        headless::finishNavigation(*page, *challenge);
        headless::finishNavigation(*page, *returnPage);
        // The SDK has to ask for the script before there is anything to answer.
        headless::runUntil([&] { return !headless::pendingScripts(*page).empty(); }, patience);
        return headless::answerScriptEvaluation(*page, web::ScriptValue::fromText(text.get<std::string>()));
    }

    bool waitUntilPageIsGone(std::chrono::milliseconds patience) override {
        return headless::runUntil([this] { return !appScreen_->presentedViewController(); }, patience);
    }

private:
    // The HTML of the payment page the presented controller loaded; empty while there is none.
    [[nodiscard]] std::string pageHtml() const {
        const auto page = presentedPage(*appScreen_);
        if (!page) return {};
        // Takes the first load given as HTML and passes over loads by address, so the payment page
        // is still found after the challenge has been requested.
        for (const auto& load : headless::loads(*page)) {
            if (!load.request) return load.html;
        }
        return {};
    }

    std::shared_ptr<ui::ViewController> appScreen_;
    std::string number_, expiry_, cvc_;
};

}  // namespace

std::unique_ptr<Customer> headlessCustomer(std::shared_ptr<ui::ViewController> appScreen) {
    return std::make_unique<HeadlessCustomer>(std::move(appScreen));
}

}  // namespace veltrane::sandbox
