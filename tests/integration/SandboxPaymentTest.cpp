// Payments against the sandbox over plain HTTP: authorizations, queries, reversals, tokens and the
// challenge pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "SandboxClient.h"
#include "support/TestSupport.h"
#include "veltrane/Bundle.h"
#include "veltrane/Veltrane.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane {
namespace {

using sandbox::Sandbox;
using test::authorization;
using test::withType;
namespace card = sandbox::card;
namespace code = sandbox::code;
namespace status = sandbox::status;

constexpr std::string_view kUsd = "SANDBOX-USD";  // tokens allowed
constexpr std::string_view kTwd = "SANDBOX-TWD";  // no tokens

// Runs the sandbox with its default options. The client is built from the sandbox and so is
// declared after it. A new pair for each test allows exact request counts and lets tests pick
// order numbers freely.
class SandboxPayment : public ::testing::Test {
protected:
    Sandbox sandbox;
    test::SandboxClient client{sandbox};
};

TEST_F(SandboxPayment, AuthorizationsAreAnsweredAndRecordedByCardAndDepositFlag) {
    // An approval sets the approved amount, and the deposit amount follows only when T09 is "1",
    // which also makes the order captured instead of authorized. A declined card leaves both at
    // "0" whatever the flag says.
    const struct {
        std::string_view card;
        std::string_view deposit;
        std::string_view retCode;
        std::string_view status;
        std::string_view approvedAmount;
        std::string_view depositAmount;
    } cases[] = {
        {card::kApprove, "0", code::kSuccess, status::kAuthorized, "1000", "0"},
        {card::kApprove, "1", code::kSuccess, status::kCaptured, "1000", "1000"},
        {"5213140000000012", "0", code::kSuccess, status::kAuthorized, "1000", "0"},  // any other number
        {card::kDecline, "0", code::kCardDeclined, status::kDeclined, "0", "0"},
        {card::kDecline, "1", code::kCardDeclined, status::kDeclined, "0", "0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string orderNo = "pay-" + std::to_string(++n);
        SCOPED_TRACE(orderNo);
        auto fields = authorization(kTwd, orderNo, c.card);
        fields["T09"] = std::string(c.deposit);
        auto reply = client.authorize(fields);
        EXPECT_EQ(reply["retCode"], c.retCode);
        // Keeps the first six digits and everything from the thirteenth on, with six stars
        // between. For a 16-digit number such as 5213140000000012 this gives 521314******0012.
        const std::string masked =
            std::string(c.card.substr(0, 6)) + "******" + std::string(c.card.substr(12));
        EXPECT_EQ(reply["R37"], masked);
        EXPECT_EQ(reply["R35"], "2911");
        EXPECT_FALSE(reply["resultCode"].empty());

        // The reply and the stored order are checked separately, so a correct answer over a
        // wrongly recorded order is noticed.
        const auto order = sandbox.order(kTwd, orderNo);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->status, c.status);
        EXPECT_EQ(order->amount, "1000");
        EXPECT_EQ(order->approvedAmount, c.approvedAmount);
        EXPECT_EQ(order->depositAmount, c.depositAmount);
        EXPECT_EQ(order->maskedCard, masked);
    }
    // Declined authorizations are counted like approved ones, so the total is the number of cases.
    EXPECT_EQ(sandbox.requestCount(sandbox::RequestKind::Authorization), std::size(cases));
}

TEST_F(SandboxPayment, QueryReportsTheOrderAsTheStatusReplyKeys) {
    auto fields = authorization(kTwd, "query-1", card::kApprove);
    // Captures the payment at once, which makes both R09 and R10 read "1000" in the query below.
    fields["T09"] = "1";
    ASSERT_EQ(client.authorize(fields)["retCode"], code::kSuccess);

    auto reply = client.other(withType(fields, "7"));
    EXPECT_EQ(reply["retCode"], code::kSuccess);
    EXPECT_EQ(reply["R05"], status::kCaptured);
    EXPECT_EQ(reply["R09"], "1000");
    EXPECT_EQ(reply["R10"], "1000");
    EXPECT_EQ(reply["R37"], "456210******0018");
    EXPECT_EQ(reply["PAYWAY"], "card");
    // Only the lengths of R03 and R04 are fixed here, six and twelve characters; their values are
    // left open.
    EXPECT_EQ(reply["R03"].size(), 6u);
    EXPECT_EQ(reply["R04"].size(), 12u);
    EXPECT_EQ(reply["R14"], test::localTimestamp(std::chrono::system_clock::now()).substr(0, 8));
    EXPECT_EQ(reply["R17"], reply["R14"]);

    // Orders are kept per merchant.
    EXPECT_EQ(client.other(withType(authorization(kUsd, "query-1", ""), "7"))["retCode"],
              code::kUnknownOrder);
    EXPECT_EQ(client.other(withType(authorization(kTwd, "no-such-order", ""), "7"))["retCode"],
              code::kUnknownOrder);
    // The two queries that found no order are counted along with the successful one.
    EXPECT_EQ(sandbox.requestCount(sandbox::RequestKind::Query), 3u);
}

TEST_F(SandboxPayment, ReversalReversesOnlyAuthorizedOrders) {
    auto authorized = authorization(kTwd, "rev-authorized", card::kApprove);
    auto captured = authorization(kTwd, "rev-captured", card::kApprove);
    captured["T09"] = "1";
    auto declined = authorization(kTwd, "rev-declined", card::kDecline);
    // Pointers avoid copying the three field maps. These requests set up one order in each
    // starting state for the table below.
    for (const auto* fields : {&authorized, &captured, &declined}) client.authorize(*fields);

    // The order of the rows matters: the second repeats the first on an order that is reversed by
    // then, and so must be refused. A captured order can be reversed just like an authorized one.
    const struct {
        const test::Fields* fields;
        std::string_view retCode;
        std::string_view statusAfter;
    } cases[] = {
        {&authorized, code::kSuccess, status::kReversed},
        {&authorized, code::kNotReversible, status::kReversed},  // a second time
        {&captured, code::kSuccess, status::kReversed},
        {&declined, code::kNotReversible, status::kDeclined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields->at("T02"));
        auto reply = client.other(withType(*c.fields, "9"));
        EXPECT_EQ(reply["retCode"], c.retCode);
        // R05 gives the status after the attempt, also when the reversal was refused, and has to
        // agree with the stored order checked next.
        EXPECT_EQ(reply["R05"], c.statusAfter);
        EXPECT_EQ(sandbox.order(kTwd, c.fields->at("T02"))->status, c.statusAfter);
    }
    EXPECT_EQ(client.other(withType(authorization(kTwd, "no-such-order", ""), "9"))["retCode"],
              code::kUnknownOrder);
    // Four from the table and one for the unknown order; refused attempts count too.
    EXPECT_EQ(sandbox.requestCount(sandbox::RequestKind::Reversal), 5u);
}

TEST_F(SandboxPayment, EachEndpointServesItsOwnTransactionTypes) {
    const auto fields = authorization(kTwd, "types-1", card::kApprove);
    // Type "7" (query) and type "9" (reversal) are refused by the authorization endpoint, and the
    // other endpoint refuses type "1" and an empty type.
    EXPECT_EQ(client.authorize(withType(fields, "7"))["retCode"], code::kWrongEndpoint);
    EXPECT_EQ(client.authorize(withType(fields, "9"))["retCode"], code::kWrongEndpoint);
    EXPECT_EQ(client.other(withType(fields, "1"))["retCode"], code::kWrongEndpoint);
    EXPECT_EQ(client.other(withType(fields, ""))["retCode"], code::kWrongEndpoint);
    // A type "1" message sent to the other endpoint is refused without being carried out, so the
    // order never comes into being.
    EXPECT_FALSE(sandbox.order(kTwd, "types-1"));
    // Of the four refused requests, two are counted under this kind.
    EXPECT_EQ(sandbox.requestCount(sandbox::RequestKind::Other), 2u);
}

TEST_F(SandboxPayment, AnOrderNumberIsUsedOnceUnlessItsChallengeWasNeverAnswered) {
    // Declined: the number is the order's for good.
    EXPECT_EQ(client.authorize(authorization(kTwd, "once-1", card::kDecline))["retCode"],
              code::kCardDeclined);
    EXPECT_EQ(client.authorize(authorization(kTwd, "once-1", card::kApprove))["retCode"],
              code::kOrderNumberUsed);
    // The refused second payment must not touch the first one's result, although its card would
    // have been approved.
    EXPECT_EQ(sandbox.order(kTwd, "once-1")->status, status::kDeclined);
    // A challenge never answered: the order may be paid again, once.
    EXPECT_EQ(client.authorize(authorization(kTwd, "once-2", card::kChallenge))["retCode"], code::kSuccess);
    // A challenged order is recorded before the cardholder answers; this pending status is what
    // lets the same number be used again.
    EXPECT_EQ(sandbox.order(kTwd, "once-2")->status, status::kPendingChallenge);
    EXPECT_EQ(client.authorize(authorization(kTwd, "once-2", card::kApprove))["retCode"], code::kSuccess);
    EXPECT_EQ(client.authorize(authorization(kTwd, "once-2", card::kApprove))["retCode"],
              code::kOrderNumberUsed);
    // The second payment replaced the pending challenge, and the refused third one changed
    // nothing.
    EXPECT_EQ(sandbox.order(kTwd, "once-2")->status, status::kAuthorized);
    // Another merchant has its own numbers.
    EXPECT_EQ(client.authorize(authorization(kUsd, "once-1", card::kApprove))["retCode"], code::kSuccess);
}

TEST_F(SandboxPayment, TokenIsIssuedWhenAskedForAndAllowedThenPaysWithTheStoredCard) {
    // Declared before the first request so that it takes in everything printed during the test;
    // the search for secrets comes at the end.
    test::ConsoleCapture console;
    auto first = authorization(kUsd, "token-1", card::kApprove);
    // E55 "1" asks for a token. The merchant must allow tokens as well, otherwise R34 stays empty.
    first["E55"] = "1";
    auto reply = client.authorize(first);
    ASSERT_EQ(reply["retCode"], code::kSuccess);
    const std::string token = reply["R34"];
    EXPECT_EQ(token.size(), 32u);

    auto second = authorization(kUsd, "token-2", "");
    // The card number was left empty above, and now T14 and E01 are blanked too. The masked card
    // and the "2911" in the next reply can therefore only come from what was stored with the
    // token.
    second["T14"] = "";
    second["E01"] = "";
    second["T16"] = token;
    second["E55"] = "1";
    reply = client.authorize(second);
    EXPECT_EQ(reply["retCode"], code::kSuccess);
    // Asking for a token again while paying with one gives back the same token, not a second one
    // for the same card.
    EXPECT_EQ(reply["R34"], token);
    EXPECT_EQ(reply["R37"], "456210******0018");
    EXPECT_EQ(reply["R35"], "2911");
    const auto order = sandbox.order(kUsd, "token-2");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, status::kAuthorized);
    // A payment by stored card is recorded as "token", whereas one with a typed number reports
    // "card" in the query test above.
    EXPECT_EQ(order->payWay, "token");
    EXPECT_EQ(order->maskedCard, "456210******0018");

    // The token belongs to its merchant; made-up tokens are refused.
    auto elsewhere = withType(second, "1");
    // Merchant, currency and order number are changed together, so the request is consistent in
    // itself and only the token can be the reason for the refusal.
    elsewhere["T03"] = kTwd;
    elsewhere["T05"] = "TWD";
    elsewhere["T02"] = "token-3";
    EXPECT_EQ(client.authorize(elsewhere)["retCode"], code::kUnknownToken);
    second["T02"] = "token-4";
    // Has 32 characters like an issued token, so it is refused for being unknown and not for its
    // length.
    second["T16"] = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(client.authorize(second)["retCode"], code::kUnknownToken);

    // The short values are searched for together with their keys, since bare digits like 731 or
    // 2911 could turn up by chance in a port or a time. T14 and E01 belong to requests, R35 to
    // replies.
    for (const auto& secret : {std::string(card::kApprove), token, std::string("T14=2911"),
                               std::string("E01=731"), std::string("R35=2911")}) {
        EXPECT_FALSE(console.contains(secret)) << secret << " in\n" << console.text();
    }
}

TEST_F(SandboxPayment, NoTokenForAMerchantWithoutTokensOrWithoutTheFlag) {
    // Each payment lacks one of the two conditions: this merchant does not allow tokens though one
    // is asked for, and the next allows them but is not asked. Both payments still succeed, with
    // an empty R34.
    auto noTokens = authorization(kTwd, "notoken-1", card::kApprove);
    noTokens["E55"] = "1";
    auto notAsked = authorization(kUsd, "notoken-2", card::kApprove);
    for (const auto& fields : {noTokens, notAsked}) {
        auto reply = client.authorize(fields);
        EXPECT_EQ(reply["retCode"], code::kSuccess);
        EXPECT_EQ(reply["R34"], "");
    }
}

TEST_F(SandboxPayment, WrittenConfigurationLoadsInTheSdkWithTheSandboxEndpoints) {
    test::TempDir directory;
    // The "app" directory is not created by the test, so writing the configuration has to create
    // it. The returned path is that of the file, not of the directory.
    const auto file = sandbox.writeConfiguration(directory.path() / "app");
    EXPECT_EQ(file, directory.path() / "app" / "ToolKitConf.json");

    // Has to be in place before the Veltrane object is constructed, because the checks right after
    // construction expect the configuration to be loaded already.
    test::MainBundleScope bundle(directory.path() / "app");
    const Veltrane client;
    EXPECT_FALSE(client.confError);
    // Stops the test if the count is wrong, since the at() calls below throw for a merchant that
    // is missing.
    ASSERT_EQ(client.mersDict.size(), 2u);
    for (const auto merchantId : {kTwd, kUsd}) {
        const auto& entry = client.mersDict.at(std::string(merchantId));
        // std::get throws when the stored value has another type, so these lines also check that
        // addresses load as strings and the token flag as a real bool.
        EXPECT_EQ(std::get<std::string>(entry.at("verifyReqURL")), sandbox.verifyReqURL());
        EXPECT_EQ(std::get<std::string>(entry.at("otherReqURL")), sandbox.otherReqURL());
    }
    EXPECT_EQ(std::get<std::string>(client.mersDict.at("SANDBOX-TWD").at("currency")), "TWD");
    EXPECT_FALSE(std::get<bool>(client.mersDict.at("SANDBOX-TWD").at("trxTokenFlag")));
    EXPECT_TRUE(std::get<bool>(client.mersDict.at("SANDBOX-USD").at("trxTokenFlag")));
}

// The challenge flow as a web view walks it: redirect address + "?checktoken=", an answer posted
// from the page, a redirect to the return page, returnRST().
class SandboxChallenge : public SandboxPayment {
protected:
    // What the authorization's reply hands to the web view: the address to open and the token that
    // identifies the challenge there.
    struct Start {
        std::string redirectUrl;
        std::string checktoken;
    };

    // Opens a challenge by paying with card::kChallenge. The default merchant allows tokens and
    // E55 asks for one, so an approval can later return a token.
    Start startChallenge(std::string_view orderNo, std::string_view merchantId = kUsd,
                         std::string amount = "1000") {
        auto fields = authorization(merchantId, orderNo, card::kChallenge);
        fields["E55"] = "1";
        fields["T06"] = std::move(amount);
        auto reply = client.authorize(fields);
        EXPECT_EQ(reply["retCode"], code::kSuccess);
        // A pending challenge also answers with kSuccess; the resultCode "challenge" is what sets
        // it apart from a finished payment.
        EXPECT_EQ(reply["resultCode"], "challenge");
        return {reply["redirectUrl"], reply["checktoken"]};
    }

    // Path and query of an address on the sandbox.
    std::string local(std::string_view url) const {
        const std::string base = "http://127.0.0.1:" + std::to_string(sandbox.port());
        EXPECT_EQ(url.substr(0, base.size()), base);
        return std::string(url.substr(base.size()));
    }

    // Posts the answer as the page's form does and follows the redirect to the return page.
    std::string answer(const Start& start, std::string_view answer) {
        const auto posted = client.post(local(start.redirectUrl),
                                        "checktoken=" + start.checktoken + "&answer=" + std::string(answer));
        EXPECT_TRUE(posted);
        if (!posted) return "";
        // Status 303 tells a browser to fetch the next page with GET, so the posted answer is not
        // sent again. The client here does not follow it, which is why the Location header can be
        // read.
        EXPECT_EQ(posted->status, 303);
        // The full address is returned, as returnResult() takes off the host part itself. If the
        // post fails, the result is an empty string.
        const std::string location = posted->get_header_value("Location");
        EXPECT_NE(location.find("returnURL.jsp"), std::string::npos) << location;
        return location;
    }

    // The items returnRST() gives on the page at `url`.
    test::ReplyItems returnResult(std::string_view url) {
        const auto page = client.get(local(url));
        EXPECT_TRUE(page);
        if (!page) return {};
        const std::string_view html = page->body;
        const std::string_view start = "return ";
        // The search begins at the function's name, so a "return " in an earlier script is not
        // picked up. What lies between it and the next ";" with a line break is the returned
        // literal.
        const auto from = html.find(start, html.find("function returnRST()"));
        const auto to = html.find(";\n", from);
        EXPECT_NE(from, std::string_view::npos);
        // The page's script returns a quoted string, which is parsed as JSON to undo its escapes.
        // Only then can the content be split into reply items.
        const auto literal =
            nlohmann::json::parse(html.substr(from + start.size(), to - from - start.size()));
        return test::replyItems(literal.get<std::string>());
    }
};

TEST_F(SandboxChallenge, ApprovedChallengeAuthorizesAndTheReturnPageCarriesBothKeySets) {
    const Start start = startChallenge("challenge-1");
    // The redirect address comes without the token; whoever opens the page has to append
    // "?checktoken=", as done below.
    EXPECT_EQ(start.redirectUrl, "http://127.0.0.1:" + std::to_string(sandbox.port()) + "/challenge");
    EXPECT_EQ(start.checktoken.size(), 40u);
    EXPECT_EQ(sandbox.order(kUsd, "challenge-1")->status, status::kPendingChallenge);

    const auto page = client.get(local(start.redirectUrl + "?checktoken=" + start.checktoken));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The amount sent is "1000" in hundredths, hence "10.00 USD". The card appears in masked form,
    // and the check after the loop makes sure the full number is nowhere on the page.
    for (const auto* text : {"Approve", "Decline", "challenge-1", "10.00 USD", "456210******0034"}) {
        EXPECT_NE(page->body.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(page->body.find(card::kChallenge), std::string::npos);

    auto result = returnResult(answer(start, "approve"));
    // The return page spells the key "retcode", while direct replies use "retCode". Token and
    // masked card appear under two names each, trxtoken with R34 and maskpan with R37, and have to
    // agree.
    EXPECT_EQ(result["retcode"], code::kSuccess);
    EXPECT_FALSE(result["resultCode"].empty());
    EXPECT_EQ(result["trxtoken"].size(), 32u);
    EXPECT_EQ(result["R34"], result["trxtoken"]);
    EXPECT_EQ(result["maskpan"], "456210******0034");
    EXPECT_EQ(result["R37"], "456210******0034");
    EXPECT_EQ(result["R35"], "2911");
    EXPECT_EQ(sandbox.order(kUsd, "challenge-1")->status, status::kAuthorized);

    // The token pays with the challenged card.
    auto tokenPayment = authorization(kUsd, "challenge-token", "");
    // Pays with the token alone. The reply's card ends in 0034, the challenged card, and not in
    // the 0018 of the approving test card.
    tokenPayment["T16"] = result["R34"];
    EXPECT_EQ(client.authorize(tokenPayment)["R37"], "456210******0034");
}

// The amount is in hundredths of the currency unit, shown as the SDK's payment page shows it.
TEST_F(SandboxChallenge, ChallengePageShowsTheAmountInUnitsOfTheCurrency) {
    // USD keeps two decimals and pads small amounts, so "5" becomes 0.05. TWD drops the decimals
    // for whole units, so "150000" becomes 1,500, but keeps them when there is a remainder, so
    // "1050" becomes 10.50. Thousands are separated by commas.
    const struct {
        std::string_view merchantId;
        std::string amount;
        std::string shown;
    } cases[] = {
        {kUsd, "1500", "15.00 USD"},   {kUsd, "123456", "1,234.56 USD"}, {kUsd, "5", "0.05 USD"},
        {kTwd, "150000", "1,500 TWD"}, {kTwd, "1050", "10.50 TWD"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const Start start = startChallenge("amount-" + std::to_string(++number), c.merchantId, c.amount);
        const auto page = client.get(local(start.redirectUrl + "?checktoken=" + start.checktoken));
        ASSERT_TRUE(page);
        // The surrounding tags make the match exact. Without them "1,500 TWD" would also be found
        // inside "11,500 TWD".
        EXPECT_NE(page->body.find("<dd>" + c.shown + "</dd>"), std::string::npos) << page->body;
    }
}

TEST_F(SandboxChallenge, DeclinedChallengeDeclinesTheOrderAndTheFirstAnswerStands) {
    const Start start = startChallenge("challenge-2");
    // The address is kept so that the same return page can be read again after the second answer.
    const std::string returnUrl = answer(start, "decline");
    auto result = returnResult(returnUrl);
    EXPECT_EQ(result["retcode"], code::kChallengeDeclined);
    EXPECT_EQ(result["trxtoken"], "");
    EXPECT_EQ(result["maskpan"], "456210******0034");
    EXPECT_EQ(sandbox.order(kUsd, "challenge-2")->status, status::kDeclined);

    // The late answer is still redirected to the return page, which answer() checks, but neither
    // the result nor the order changes.
    answer(start, "approve");
    EXPECT_EQ(returnResult(returnUrl)["retcode"], code::kChallengeDeclined);
    EXPECT_EQ(sandbox.order(kUsd, "challenge-2")->status, status::kDeclined);
    // The challenge page of an answered challenge leads to the return page.
    const auto page = client.get(local(start.redirectUrl + "?checktoken=" + start.checktoken));
    ASSERT_TRUE(page);
    // The page is no longer offered for answering, and the redirect shows as a plain 303 because
    // the client does not follow it.
    EXPECT_EQ(page->status, 303);
}

TEST_F(SandboxChallenge, ReturnPageBeforeAnAnswerOrForAnUnknownChallengeStillGivesAResult) {
    const Start start = startChallenge("challenge-3");
    const std::string returnUrl =
        "http://127.0.0.1:" + std::to_string(sandbox.port()) + "/returnURL.jsp?checktoken=";
    // Each of these three pages must still contain returnRST(), because returnResult() reads its
    // items from there. That way the app gets a code even when there is no outcome to report.
    EXPECT_EQ(returnResult(returnUrl + start.checktoken)["retcode"], code::kChallengeUnanswered);
    // Forty characters is the length of a genuine token, so this one is well formed but unknown.
    // The next line covers an empty one, which gets the same code.
    EXPECT_EQ(returnResult(returnUrl + std::string(40, 'a'))["retcode"], code::kUnknownChallenge);
    EXPECT_EQ(returnResult(returnUrl)["retcode"], code::kUnknownChallenge);
    // Opening the return page early does not settle the challenge; the order is still waiting for
    // its answer.
    EXPECT_EQ(sandbox.order(kUsd, "challenge-3")->status, status::kPendingChallenge);
}

// A check token is a digest of the card data: the sandbox's console lines mask it in requests and
// in replies (the challenge's identifier) as they mask the card data.
TEST_F(SandboxChallenge, ConsoleLinesMaskCheckTokens) {
    test::ConsoleCapture console;
    const std::string message = test::signedMessage(authorization(kTwd, "masked-1", card::kApprove));
    // Takes everything after the last "=", which relies on the check token being the final item of
    // a signed message.
    const std::string requestToken = message.substr(message.rfind('=') + 1);
    ASSERT_EQ(test::replyItems(client.postToVerify(message)->body)["retCode"], code::kSuccess);
    // Here the token travels the other way: the sandbox issues it in a reply, and the posted
    // answer then sends it back.
    const auto start = startChallenge("masked-2");
    answer(start, "approve");
    EXPECT_EQ(client.other(withType(authorization(kUsd, "masked-2", card::kChallenge), "7"))["retCode"],
              code::kSuccess);

    const std::string text = console.text();
    for (const auto& token : {requestToken, start.checktoken}) {
        // Guards the search below: an empty string would be found in any text, and a wrongly cut
        // one might never be found.
        ASSERT_EQ(token.size(), 40u);
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
    std::smatch hex;
    // Catches any run of 40 hex digits, including the query's own token, which the test does not
    // hold in a variable.
    EXPECT_FALSE(std::regex_search(text, hex, std::regex("[0-9a-f]{40}"))) << hex.str() << " in\n" << text;
    // Shows that the lines were printed and masked, so the searches above did not succeed merely
    // because the console stayed silent.
    EXPECT_NE(text.find("checktoken=****"), std::string::npos) << text;
}

TEST_F(SandboxChallenge, PagesFollowTheBrowsersLanguage) {
    // One challenge serves all three cases, since viewing its page does not answer it. The
    // language is therefore chosen for each request and not fixed when the challenge starts.
    const Start start = startChallenge("challenge-4");
    const std::string challengeUrl = local(start.redirectUrl + "?checktoken=" + start.checktoken);
    // The last case states no preference and gets the English page.
    const struct {
        std::string_view acceptLanguage;
        std::string_view approve;
    } cases[] = {{"zh-TW,zh;q=0.9,en;q=0.8", "核准"}, {"en-US,en;q=0.9", "Approve"}, {"", "Approve"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptLanguage);
        const auto page = client.get(challengeUrl, c.acceptLanguage);
        ASSERT_TRUE(page);
        EXPECT_NE(page->body.find(c.approve), std::string::npos);
    }
}

}  // namespace
}  // namespace veltrane
