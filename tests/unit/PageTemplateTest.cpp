/*
 * Checks how a page is made from its template: the file is read from a bundle, its placeholders
 * are replaced by escaped values, and a summary of the result is written for the debug line.
 * Reading gives either the complete text or no value and a console line with the reason. The
 * summary reports the placeholders that filling left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pages/PageTemplate.h"
#include "support/TestSupport.h"

namespace veltrane::internal {
namespace {

// The substitutions run one after another over the whole text, values put in earlier included.
// That is why pay @=amount=@ ends as pay 100 when the amount comes second, but keeps the
// placeholder when the amount came first. A single step does not search its own insertions, so a
// value holding its own placeholder cannot loop.
TEST(PageTemplate, FillsEveryOccurrenceInOrderWithEscapedValues) {
    const struct {
        const char* name;
        const char* text;
        // A list and not a map, because the order of the steps decides the result.
        std::vector<Substitution> substitutions;
        const char* filled;
    } cases[] = {
        {"every occurrence", "@=amount=@ and @=amount=@", {{"@=amount=@", "100"}}, "100 and 100"},
        {"case-sensitive", "@=Amount=@ @=amount=@", {{"@=amount=@", "1"}}, "@=Amount=@ 1"},
        {"unknown placeholder stays", "@=queryFlag=@", {{"@=amount=@", "1"}}, "@=queryFlag=@"},
        {"later placeholder in a value is replaced by the later step",
         "@=orderdesc=@",
         {{"@=orderdesc=@", "pay @=amount=@"}, {"@=amount=@", "100"}},
         "pay 100"},
        {"earlier placeholder in a later value stays",
         "@=amount=@ @=orderdesc=@",
         {{"@=amount=@", "100"}, {"@=orderdesc=@", "@=amount=@"}},
         "100 @=amount=@"},
        {"a value holding its own placeholder ends", "@=a=@|@=a=@", {{"@=a=@", "x@=a=@"}}, "x@=a=@|x@=a=@"},
        {"markup is escaped",
         "<p>@=orderdesc=@</p>",
         {{"@=orderdesc=@", R"(<script>alert('x')</script>)"}},
         "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
        {"attribute break-out is escaped",
         R"(<input value="@=orderdesc=@">)",
         {{"@=orderdesc=@", R"("><img src=x onerror=alert(1)>)"}},
         R"(<input value="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;">)"},
        {"ampersand is escaped once", "@=d=@", {{"@=d=@", "a&amp;b"}}, "a&amp;amp;b"},
        {"a NUL is escaped, so the page goes on past it",
         "[@=d=@]",
         {{"@=d=@", std::string("Tea\0<b>", 7)}},
         "[Tea&#0;&lt;b&gt;]"},
        {"empty value", "[@=d=@]", {{"@=d=@", ""}}, "[]"},
        {"empty placeholder replaces nothing", "abc", {{"", "x"}}, "abc"},
        {"UTF-8 value", "@=d=@", {{"@=d=@", "商品 ✓"}}, "商品 ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fillTemplate(c.text, c.substitutions), c.filled);
    }
}

// The debug line of a page: its size and what was left unfilled, never the order it holds.
TEST(PageTemplate, ASummarySaysTheSizeAndThePlaceholdersLeft) {
    // A placeholder used twice is listed once, so the second row counts two and not three. The
    // third row holds near misses: a space inside the marks, no name between them, and an opening
    // mark that is never closed.
    const struct {
        const char* html;
        const char* summary;
    } cases[] = {
        {"<p>ORDER-1 Tea</p>", "18 bytes, every placeholder filled"},
        {"<p data-a=\"@=amount=@\">@=amount=@ @=merid=@</p>",
         "47 bytes, 2 placeholder(s) not filled: @=amount=@ @=merid=@"},
        {"a@=b c=@ @==@ me@=x", "19 bytes, every placeholder filled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(internal::pageSummary(c.html), c.summary);
    }
}

TEST(PageTemplate, ReadsTheDemoTemplateWholeOrSaysWhyNot) {
    test::TempDir dir;
    // All four folders are created, but the one named empty gets no file, which gives the
    // missing-template case.
    for (const char* bundle : {"good", "latin1", "surrogate", "empty"}) {
        std::filesystem::create_directories(dir.path() / bundle);
    }
    // Read whole: a NUL byte does not end the text.
    dir.write("good/demo.html", std::string("<p>\xe5\x95\x86</p>\0tail", 14));
    // In UTF-8 the byte E9 opens a three-byte character, and here nothing follows it.
    dir.write("latin1/demo.html", "caf\xe9");
    // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow although the
    // byte pattern looks regular.
    dir.write("surrogate/demo.html", "\xed\xa0\x80");

    const struct {
        const char* bundle;
        std::optional<std::string> text;
        // Null where the read succeeds and the console must stay silent.
        const char* line;
    } cases[] = {
        {"good", std::string("<p>\xe5\x95\x86</p>\0tail", 14), nullptr},
        {"latin1", std::nullopt, "page template is not UTF-8 text:"},
        {"surrogate", std::nullopt, "page template is not UTF-8 text:"},
        {"empty", std::nullopt, "page template missing: no demo.html in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        // One capture for each row, so a line from an earlier bundle cannot satisfy a later one.
        test::ConsoleCapture console;
        EXPECT_EQ(readPageTemplate(Bundle(dir.path() / c.bundle)), c.text);
        if (c.line) {
            // Looks for the fixed wording only; whatever the line says after it is not compared.
            EXPECT_TRUE(console.contains(c.line)) << console.text();
        } else {
            EXPECT_TRUE(console.lines().empty()) << console.text();
        }
    }
}

}  // namespace
}  // namespace veltrane::internal
