#include "pages/PageFlow.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "veltrane/codes.h"

namespace veltrane::internal {
namespace {

// The first two rows read the same text with different tables: the hosted one takes trxtoken and
// maskpan, the embedded one R34, R35 and R37. Both take retcode and resultCode.
TEST(PageFlow, ResultStringsBecomeRecordsByEachControllersKeys) {
    const struct {
        const char* text;
        bool embedded;
        const char* retcode;
        const char* trxToken;
        const char* maskPan;
        const char* expiry;
        const char* resultCode;
    } cases[] = {
        {"retcode=00&trxtoken=T1&maskpan=M1&resultCode=ok&R34=T2&R35=E2&R37=M2", false, "00", "T1", "M1", "",
         "ok"},
        {"retcode=00&trxtoken=T1&maskpan=M1&resultCode=ok&R34=T2&R35=E2&R37=M2", true, "00", "T2", "M2", "E2",
         "ok"},
        {"retcode=01&retcode=02&R34=a=b", true, "02", "a=b", "", "",
         ""},                                                     // last wins; split at the first "="
        {"retcode&=00&RETCODE=03&&", false, "", "", "", "", ""},  // no "=", empty key, other case
        {"", true, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Veltrane client{std::string()};
        // A fresh record for each row, so a field that no key filled shows its empty default and
        // not a value from the row before.
        VeltraneReturnArgs record;
        readFields(c.text, c.embedded ? embeddedResultTable() : hostedResultTable(), record,
                   SplitWithClient{client});
        EXPECT_EQ(record.retcode, c.retcode);
        EXPECT_EQ(record.trxToken, c.trxToken);
        EXPECT_EQ(record.MaskPan, c.maskPan);
        EXPECT_EQ(record.Expiry, c.expiry);
        EXPECT_EQ(record.resultCode, c.resultCode);
    }
}

TEST(PageFlow, ConsoleFormsMaskEverySecret) {
    const struct {
        const char* text;
        const char* masked;
    } pageTexts[] = {
        {"card=4111111111111111&expiration=2812&cvc=987&amount=100",
         "card=****&expiration=****&cvc=****&amount=100"},
        {"retcode=00&trxtoken=T&R34=T&R35=2812&R37=411111******1111&checktoken=abc",
         "retcode=00&trxtoken=****&R34=****&R35=****&R37=411111******1111&checktoken=****"},
        {"Card=1&card=", "Card=1&card="},
    };
    for (const auto& c : pageTexts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(maskPageText(c.text), c.masked);
    }
    const struct {
        const char* address;
        const char* masked;
    } addresses[] = {
        {"https://gw.test/returnURL.jsp?checktoken=abc", "https://gw.test/returnURL.jsp?checktoken=****"},
        {"https://gw.test/c?lang=en?checktoken=abc&x=1#top",
         "https://gw.test/c?lang=en?checktoken=****&x=1#top"},
        {"https://gw.test/c?a=1&checktoken=abc#checktoken=x", "https://gw.test/c?a=1&checktoken=****"},
        {"https://gw.test/checktoken=abc", "https://gw.test/checktoken=abc"},  // no query
        {"https://gw.test/returnURL.jsp#checktoken=abc", "https://gw.test/returnURL.jsp#checktoken=****"},
        {"not a url?checktoken=abc", "not a url?checktoken=****"},
        // An engine's error quotes the address where the script failed.
        {"https://gw.test/returnURL.jsp?checktoken=abc:1:10: ReferenceError",
         "https://gw.test/returnURL.jsp?checktoken=****"},
        {"", ""},
    };
    for (const auto& c : addresses) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(maskPageText(c.address), c.masked);
    }
}

TEST(PageFlow, TheRedirectIsTheAddressAndTheCheckTokenAsTheyAre) {
    const struct {
        const char* redirectUrl;
        const char* checktoken;
        const char* redirect;  // null: the reply's record ends the flow
    } cases[] = {
        {"https://gw.test/challenge", "abc", "https://gw.test/challenge?checktoken=abc"},
        {"https://gw.test/c?lang=en", "abc", "https://gw.test/c?lang=en?checktoken=abc"},
        {"https://gw.test/c", "", nullptr},  // no return page could be told to be this payment's
        {"", "abc", nullptr},
        {"not a url", "abc", nullptr},
        {"https://gw.test/c", "a b", nullptr},  // nothing escaped, so no URL
        {"http://127.0.0.1:8080/challenge", "abc", "http://127.0.0.1:8080/challenge?checktoken=abc"},
        // Addresses the web view would refuse end the flow as one that forms no URL does.
        {"http://gw.test/challenge", "abc", nullptr},
        {"file:///tmp/returnURL.jsp.html", "abc", nullptr},
        {"data://x/returnURL.jsp", "abc", nullptr},
        {"javascript://x/%0aalert(1)", "abc", nullptr},
        {"blob:https://gw.test/1", "abc", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirectUrl);
        test::ConsoleCapture console;
        VeltraneReturnArgs reply;
        reply.retcode = "00";
        reply.redirectUrl = c.redirectUrl;
        reply.checktoken = c.checktoken;
        reply.authCode = "A1";
        reply.transportError = "refused: nothing listens";
        const auto next = afterAuthorization(reply);
        if (c.redirect) {
            ASSERT_TRUE(next.redirect);
            EXPECT_EQ(next.redirect->absoluteString(), c.redirect);
            EXPECT_EQ(next.record, nullptr);
        } else {
            EXPECT_FALSE(next.redirect);
            ASSERT_TRUE(next.record);
            // The cardholder never saw the gateway's page: no approval, an unknown outcome.
            EXPECT_EQ(next.record->retcode, *c.redirectUrl ? codes::kChallengeNotShown : codes::kSuccess);
            EXPECT_EQ(next.record->transportError, "refused: nothing listens");
            EXPECT_EQ(next.record->redirectUrl, "");  // only the six fields are copied
            EXPECT_EQ(next.record->authCode, "");
        }
        test::expectCardDataMasked(console, {"checktoken=abc"});
    }
}

TEST(PageFlow, AnUnusableRedirectKeepsAGatewaysOwnCode) {
    VeltraneReturnArgs reply;
    reply.retcode = "G11";
    reply.redirectUrl = "file:///tmp/x";
    reply.checktoken = "abc";
    const auto next = afterAuthorization(reply);
    ASSERT_TRUE(next.record);
    EXPECT_EQ(next.record->retcode, "G11");
}

TEST(PageFlow, OnlyTheGatewaysReturnPageOfThisPaymentIsItsOwn) {
    const GatewayPages gateway{{{"https", "gw.test", 0}, {"https", "api.gw.test", 8443}}, "C-7"};
    const struct {
        const char* address;
        const char* why;  // null: this payment's return page
    } cases[] = {
        {"https://gw.test/acs/returnURL.jsp?checktoken=C-7", nullptr},
        {"https://GW.test:443/acs/returnURL.jsp?lang=en&checktoken=C-7#done", nullptr},
        {"https://api.gw.test:8443/returnURL.jsp?checktoken=C-7", nullptr},  // the endpoint's origin
        {"https://evil.test/acs/returnURL.jsp?checktoken=C-7", "not the gateway's origin"},
        {"http://gw.test/acs/returnURL.jsp?checktoken=C-7", "not the gateway's origin"},
        {"https://gw.test:8443/acs/returnURL.jsp?checktoken=C-7", "not the gateway's origin"},
        {"https://gw.test.evil.test/returnURL.jsp?checktoken=C-7", "not the gateway's origin"},
        {"https://gw.test@evil.test/returnURL.jsp?checktoken=C-7", "not the gateway's origin"},
        {"https://gw.test/returnURL.jsp?checktoken=C-8", "it is another payment's (its check token differs)"},
        {"https://gw.test/returnURL.jsp?checktoken=C-7x",
         "it is another payment's (its check token differs)"},
        {"https://gw.test/returnURL.jsp?checktoken", "it is another payment's (its check token differs)"},
        {"https://gw.test/returnURL.jsp?xchecktoken=C-7", "it carries no check token"},
        {"https://gw.test/returnURL.jsp#checktoken=C-7", "it carries no check token"},
        {"https://gw.test/returnURL.jsp", "it carries no check token"},
        {"https://gw.test/returnURL.jsp?checktoken=C-8&checktoken=C-7",
         "it carries more than one check token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const char* why = whyNotPaymentsReturnPage(web::URL::fromString(c.address).value(), gateway);
        EXPECT_EQ(why ? std::string(why) : "", c.why ? std::string(c.why) : "");
    }
    // A flow without a check token has no return page of its own.
    EXPECT_NE(
        whyNotPaymentsReturnPage(web::URL::fromString("https://gw.test/returnURL.jsp?checktoken=").value(),
                                 {{{"https", "gw.test", 0}}, ""}),
        nullptr);
}

// The name has to stand in the path, in this exact case; a host, a query or a fragment that
// contains it does not count.
TEST(PageFlow, TheReturnPageIsKnownByItsPath) {
    const struct {
        const char* address;
        bool returnPage;
    } cases[] = {
        {"https://gw.test/pay/returnURL.jsp?checktoken=abc", true},
        {"https://gw.test/returnURL.jsp", true},
        {"https://gw.test/a/returnURL.jsp.html", true},  // anywhere in the path
        {"https://evil.test/page?next=returnURL.jsp", false},
        {"https://evil.test/page#returnURL.jsp", false},
        {"https://returnURL.jsp.evil.test/", false},
        {"https://gw.test/returnurl.jsp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isReturnPage(web::URL::fromString(c.address)), c.returnPage);
    }
    // A view without an address is not on the return page.
    EXPECT_FALSE(isReturnPage(std::nullopt));
}

// The path is cut before its first folder named Tests, so /work/Tests/sdk/Tests/X.cpp gives /work
// and not /work/Tests/sdk. Without such a folder nothing is cut off the end.
TEST(PageFlow, PackageRootPathKeepsWhatPrecedesTests) {
    const struct {
        const char* source;
        const char* root;
    } cases[] = {
        {"/work/sdk/src/pages/VeltraneWebViewController.cpp",
         "/work/sdk/src/pages/VeltraneWebViewController.cpp"},
        {"/work/sdk/Tests/pages/X.cpp", "/work/sdk"},
        {"/work/Tests/sdk/Tests/X.cpp", "/work"},
        {"/work/tests/X.cpp", "/work/tests/X.cpp"},  // the name is case-sensitive
        {"/Tests/X.cpp", ""},
        {"src/X.cpp", "rc/X.cpp"},  // a relative path loses its first character too
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(packageRootPath(c.source), c.root);
    }
}

}  // namespace
}  // namespace veltrane::internal
