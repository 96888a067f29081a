#include <gtest/gtest.h>

#include "base/Text.h"

namespace veltrane::internal {
namespace {

TEST(Text, CountsUserPerceivedCharacters) {
    const struct {
        const char* text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\xE8\xA8\x82\xE5\x96\xAE", 2},          // two CJK characters
        {"\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC", 1},  // a flag: two regional indicators
        {"a\r\nb", 3},                            // CR LF is one character
        {"\xFF"
         "a",
         2},  // an invalid byte counts alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(characterCount(c.text), c.count);
    }
}

TEST(Text, FindsWholeCharactersOnly) {
    EXPECT_EQ(findCharacter("a=b=c", "="), 1u);
    EXPECT_EQ(findCharacter("abc", "="), std::nullopt);
    // The first "=" carries a combining accent and does not match; the plain one is byte 5, after
    // "a", "=", two accent bytes and "b". The literal is split because "b" would otherwise be read
    // as another hex digit of the escape.
    EXPECT_EQ(findCharacter("a=\xCC\x81"
                            "b=c",
                            "="),
              5u);  // "=" + accent is another character
    // The accented letter takes two bytes, hence offset 2 and not 1.
    EXPECT_EQ(findCharacter("\xC3\xA9=x", "="), 2u);
    EXPECT_EQ(findCharacter("3,6,e\xCC\x81", "e\xCC\x81"), 4u);
    EXPECT_EQ(findCharacter("3,6,e\xCC\x81", "e"), std::nullopt);
    EXPECT_EQ(findCharacter("a\r\nb", "\n"), std::nullopt);
}

TEST(Text, TellsValidUtf8) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"retCode=00", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x87\xB9", true},
        {"\xC3", false},  // cut short
        {"a\xFF"
         "b",
         false},                              // never a UTF-8 byte
        {"\xC0\xAF", false},                  // an overlong "/"
        {"\xED\xA0\x80", false},              // a surrogate
        {std::string_view("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(isUtf8(c.text), c.valid);
    }
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(utf8WithReplacement("retCode=00"), "retCode=00");
    EXPECT_EQ(utf8WithReplacement("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A sequence cut off after its first byte is replaced as well.
    EXPECT_EQ(utf8WithReplacement("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8WithReplacement("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace veltrane::internal
