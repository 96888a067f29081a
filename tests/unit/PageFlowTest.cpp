/*
 * Checks the steps a payment page takes around its web view, as plain functions that need no view.
 * The reply to an authorization either gives an address to load or a record that ends the flow.
 * Later the return page is recognised by its address, and the result text it yields is split into
 * a record by a table of keys. Text bound for the console goes through maskPageText, which hides
 * secret values but keeps their names.
 */
#include "pages/PageFlow.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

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

// A secret's value runs to the next ampersand or the end of the text, so a fragment or an error
// message behind it is hidden along with it. Names are case-sensitive, and an empty value stays
// empty. R37 is left alone, as it carries a card number that is already masked.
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
    // A name counts after a question mark, even a second one, or after an ampersand, but not after
    // a slash: checktoken=abc in the path stays as it is.
    const struct {
        const char* address;
        const char* masked;
    } addresses[] = {
        {"https://gw.test/returnURL.jsp?checktoken=abc", "https://gw.test/returnURL.jsp?checktoken=****"},
        {"https://gw.test/c?lang=en?checktoken=abc&x=1#top",
         "https://gw.test/c?lang=en?checktoken=****&x=1#top"},
        {"https://gw.test/c?a=1&checktoken=abc#checktoken=x", "https://gw.test/c?a=1&checktoken=****"},
        {"https://gw.test/checktoken=abc", "https://gw.test/checktoken=abc"},  // no query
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
        {"https://gw.test/c", "", "https://gw.test/c?checktoken="},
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
        // Must exist before the call below, so that it catches what the call prints; each row gets
        // its own.
        test::ConsoleCapture console;
        VeltraneReturnArgs reply;
        reply.retcode = "00";
        reply.redirectUrl = c.redirectUrl;
        reply.checktoken = c.checktoken;
        // Set only to show that it is left behind, while transportError below must arrive in the
        // record.
        reply.authCode = "A1";
        reply.transportError = "refused: nothing listens";
        const auto next = afterAuthorization(reply);
        if (c.redirect) {
            // Asserted before it is dereferenced, as is the record in the other branch.
            ASSERT_TRUE(next.redirect);
            EXPECT_EQ(next.redirect->absoluteString(), c.redirect);
            // Exactly one of the two is set: a redirect comes without a record, and a record
            // without a redirect.
            EXPECT_EQ(next.record, nullptr);
        } else {
            EXPECT_FALSE(next.redirect);
            ASSERT_TRUE(next.record);
            EXPECT_EQ(next.record->retcode, "00");
            EXPECT_EQ(next.record->transportError, "refused: nothing listens");
            EXPECT_EQ(next.record->redirectUrl, "");  // only the six fields are copied
            EXPECT_EQ(next.record->authCode, "");
        }
        // Holds for both branches: a refused address must not bring its token to the console
        // either.
        test::expectCardDataMasked(console, {"checktoken=abc"});
    }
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
