#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "pages/Appearance.h"
#include "pages/Logo.h"
#include "pages/PageTemplate.h"
#include "support/TestSupport.h"
#include "veltrane/Appearance.h"
#include "veltrane/Bytes.h"
#include "veltrane/platform/headless.h"

namespace veltrane::internal {
namespace {

constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10">)"
    R"(<defs><linearGradient id="g"><stop offset="0" stop-color="#1f6f4a"/></linearGradient></defs>)"
    R"~(<style>rect { fill: url(#g); }</style><rect id="r" width="10" height="10" style="fill: url('#g')"/>)~"
    R"(<use href="#r"/><use xlink:href="#r"/></svg>)";

// The signature and the IHDR chunk of a PNG of `width` x `height`: all the check reads.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (const std::uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((value >> shift) & 0xff);
    }
    return png + std::string("\x08\x06\0\0\0", 5);
}

std::string base64(std::string_view bytes) {
    const auto encoded = base64Encoded(bytes);
    return {encoded->begin(), encoded->end()};
}

Palette paletteWith(std::initializer_list<std::pair<std::string Palette::*, const char*>> colors) {
    Palette palette;
    for (const auto& [field, color] : colors) palette.*field = color;
    return palette;
}

std::vector<std::string> fieldsOf(const AppearanceResult& result) {
    std::vector<std::string> fields;
    for (const auto& refusal : result.refusals) fields.push_back(refusal.field);
    return fields;
}

class AppearanceTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(setAppearance(Appearance{})); }
    test::TempDir dir;
};

// What the page's placeholders receive: each value as the SDK holds it, escaped for its attribute.
TEST_F(AppearanceTest, ReachesThePagesDataExactlyAndEscaped) {
    Appearance appearance;
    appearance.scheme = ColorScheme::dark;
    appearance.dark.accent = "#7FD1A4";
    appearance.cornerRadius = 0;
    appearance.borderWidth = 4;
    appearance.font = FontFamily::monospace;
    appearance.merchantName = R"(Tea & "Leaf" <Co> 'n' 茶)";
    appearance.logo = dir.write("logo.svg", kSvg);
    ASSERT_EQ(setAppearance(appearance).message(), "");

    const std::string page =
        R"(<div data-scheme="@=scheme=@" data-palette="@=palette=@" data-corner-radius="@=cornerRadius=@" )"
        R"(data-border-width="@=borderWidth=@" data-font="@=font=@" data-merchant-name="@=merchantName=@" )"
        R"(data-logo="@=logo=@" data-amount="@=amount=@">)";
    VeltraneParams request;
    request.amount = "100";
    for (const auto kind : {PageKind::hosted, PageKind::embedded}) {
        const std::string filled = fillTemplate(page, pageSubstitutions(kind, request, "TWD", false, false));
        std::smatch palette;
        ASSERT_TRUE(std::regex_search(filled, palette, std::regex(R"~(data-palette="([^"]*)")~")));
        EXPECT_EQ(
            std::regex_replace(filled, std::regex(R"(data-palette="[^"]*")"), "data-palette=\"\""),
            R"(<div data-scheme="dark" data-palette="" data-corner-radius="0" data-border-width="4" )"
            R"(data-font="monospace" data-merchant-name="Tea &amp; &quot;Leaf&quot; &lt;Co&gt; &#39;n&#39; 茶" )"
            R"(data-logo="data:image/svg+xml;base64,)" +
                base64(kSvg) + R"(" data-amount="100">)");
        // The palette is JSON with its quotes escaped: nothing of it can end the attribute.
        const std::string json = std::regex_replace(palette[1].str(), std::regex("&quot;"), "\"");
        EXPECT_EQ(json.find('"'), palette[1].str().find("&quot;"));
        const auto colors = nlohmann::json::parse(json);
        EXPECT_EQ(colors.at("accent"), "#7fd1a4");
        EXPECT_EQ(colors.at("background"), colorText(sdkColors(true).background));
        EXPECT_EQ(colors.size(), 15U);
        for (const auto& [name, value] : colors.items())
            EXPECT_TRUE(parseColor(value.get<std::string>())) << name;
    }
}

TEST_F(AppearanceTest, TheSchemeIsForcedOrFollowsTheToolkit) {
    const struct {
        ColorScheme scheme;
        bool toolkitDark;
        bool dark;
    } cases[] = {
        {ColorScheme::follow, false, false},
        {ColorScheme::follow, true, true},
        {ColorScheme::light, true, false},
        {ColorScheme::dark, false, true},
    };
    for (const auto& c : cases) {
        PageAppearance appearance;
        appearance.scheme = c.scheme;
        EXPECT_EQ(showsDark(appearance, c.toolkitDark), c.dark)
            << static_cast<int>(c.scheme) << c.toolkitDark;
    }
}

// The toolkit's look, as the backend tells it, decides what `follow` and the toolkit's font show.
TEST_F(AppearanceTest, FollowsTheToolkitsLookAsTheBackendTellsIt) {
    headless::install();
    const struct {
        ColorScheme scheme;
        FontFamily font;
        bool toolkitDark;
        const char* toolkitFont;
        const char* filled;
    } cases[] = {
        {ColorScheme::follow, FontFamily::toolkit, true, "Cantarell", "dark|toolkit:Cantarell"},
        {ColorScheme::follow, FontFamily::toolkit, false, "Noto Sans CJK TC",
         "light|toolkit:Noto Sans CJK TC"},
        {ColorScheme::light, FontFamily::system, true, "Cantarell", "light|system"},
        {ColorScheme::dark, FontFamily::toolkit, false, "", "dark|system"},
        {ColorScheme::follow, FontFamily::toolkit, false, R"(Evil"; x: url(y))", "light|system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filled);
        Appearance appearance;
        appearance.scheme = c.scheme;
        appearance.font = c.font;
        ASSERT_TRUE(setAppearance(appearance));
        headless::setToolkitLook(c.toolkitDark, c.toolkitFont);
        EXPECT_EQ(
            fillTemplate("@=scheme=@|@=font=@", pageSubstitutions(PageKind::hosted, {}, "TWD", false, false)),
            c.filled);
    }
    headless::install();
}

// The page's own look, for a page the SDK did not fill, is the SDK's default light palette.
TEST_F(AppearanceTest, ThePagesStyleSheetDefaultsAreTheSdksLightPalette) {
    std::ifstream in(std::filesystem::path(VELTRANE_RESOURCES_DIR) / "demo.html");
    const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto root =
        html.substr(html.find(":root {"), html.find('}', html.find(":root {")) - html.find(":root {"));
    const auto substitutions = appearanceSubstitutions(PageAppearance{}, false);
    const auto palette = nlohmann::json::parse(substitutions.at(1).value);
    for (const auto& [name, value] : palette.items()) {
        EXPECT_NE(root.find("--" + name + ": " + value.get<std::string>() + ";"), std::string::npos) << name;
    }
    EXPECT_NE(root.find("--radius: 8px;"), std::string::npos);
    EXPECT_NE(root.find("--border-width: 2px;"), std::string::npos);
}

TEST_F(AppearanceTest, TheSdksOwnPalettesMeetTheContrastRule) {
    EXPECT_TRUE(contrastRefusals(sdkColors(false), "light").empty());
    EXPECT_TRUE(contrastRefusals(sdkColors(true), "dark").empty());
    EXPECT_TRUE(setAppearance(Appearance{}));
}

// Ratios as WCAG 2.1 gives them, cut to two decimals; each pair that falls short is named.
TEST_F(AppearanceTest, ColoursOfTooLittleContrastAreRefusedByPairAndRatio) {
    const struct {
        const char* name;
        Palette light;
        Palette dark;
        std::vector<std::string> refusals;
    } cases[] = {
        {"pale text",
         paletteWith({{&Palette::text, "#9aa0a6"}}),
         {},
         {"light.text: text #9aa0a6 on background #eef1f5 has a contrast of 2.33:1, below the 4.50:1 that "
          "text needs",
          "light.text: text #9aa0a6 on surface #ffffff has a contrast of 2.64:1, below the 4.50:1 that text "
          "needs",
          "light.text: text #9aa0a6 on badge #e2ebf4 has a contrast of 2.19:1, below the 4.50:1 that text "
          "(the card "
          "brand's badge, the accent 12% over the surface) needs"}},
        {"accent text",
         paletteWith({{&Palette::accentText, "#7aa7d6"}}),
         {},
         {"light.accentText: accentText #7aa7d6 on accent #0b57a4 has a contrast of 2.85:1, below the 4.50:1 "
          "that "
          "text needs"}},
        {"just short, not rounded up",
         paletteWith({{&Palette::mutedText, "#777777"}}),
         {},
         {"light.mutedText: mutedText #777777 on background #eef1f5 has a contrast of 3.95:1, below the "
          "4.50:1 that "
          "text needs",
          "light.mutedText: mutedText #777777 on surface #ffffff has a contrast of 4.47:1, below the 4.50:1 "
          "that text "
          "needs"}},
        {"a border in the dark",
         {},
         paletteWith({{&Palette::border, "#3a414b"}}),
         {"dark.border: border #3a414b on surface #1d2228 has a contrast of 1.55:1, below the 3.00:1 that a "
          "field's "
          "border needs"}},
        {"an error in the dark",
         {},
         paletteWith({{&Palette::error, "#c0392b"}}),
         {"dark.error: error #c0392b on background #121519 has a contrast of 3.36:1, below the 4.50:1 that "
          "text needs",
          "dark.error: error #c0392b on surface #1d2228 has a contrast of 2.94:1, below the 4.50:1 that text "
          "needs"}},
        {"just enough",
         paletteWith({{&Palette::background, "#ffffff"}, {&Palette::mutedText, "#767676"}}),
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appearance appearance;
        appearance.light = c.light;
        appearance.dark = c.dark;
        const auto result = checkAppearance(appearance).result;
        std::vector<std::string> refusals;
        for (const auto& refusal : result.refusals) refusals.push_back(refusal.field + ": " + refusal.reason);
        EXPECT_EQ(refusals, c.refusals);
    }
}

TEST_F(AppearanceTest, ValuesOutsideTheirFormOrBoundsAreRefused) {
    const auto with = [](auto change) {
        Appearance appearance;
        change(appearance);
        return appearance;
    };
    const struct {
        const char* name;
        Appearance appearance;
        std::vector<std::string> fields;
    } cases[] = {
        {"colour names and CSS are no colours",
         with([](Appearance& a) {
             a.light.accent = "red";
             a.light.text = "#000000; background: url(x)";
             a.dark.surface = "#12345";
             a.dark.error = "#gg0000";
         }),
         {"light.accent", "light.text", "dark.surface", "dark.error"}},
        {"corner radius and border width out of bounds",
         with([](Appearance& a) {
             a.cornerRadius = 25;
             a.borderWidth = 0;
         }),
         {"cornerRadius", "borderWidth"}},
        {"below and above",
         with([](Appearance& a) {
             a.cornerRadius = -1;
             a.borderWidth = 5;
         }),
         {"cornerRadius", "borderWidth"}},
        {"bounds themselves",
         with([](Appearance& a) {
             a.cornerRadius = kMaxCornerRadius;
             a.borderWidth = kMinBorderWidth;
         }),
         {}},
        {"an enumerator that is none",
         with([](Appearance& a) {
             a.scheme = static_cast<ColorScheme>(7);
             a.font = static_cast<FontFamily>(9);
         }),
         {"scheme", "font"}},
        {"a control character in the name",
         with([](Appearance& a) { a.merchantName = "Tea\nHouse"; }),
         {"merchantName"}},
        {"a name that is not UTF-8",
         with([](Appearance& a) { a.merchantName = "Caf\xe9"; }),
         {"merchantName"}},
        {"a name too long",
         with([](Appearance& a) { a.merchantName = std::string(61, 'a'); }),
         {"merchantName"}},
        {"sixty characters, counted as people do",
         with([](Appearance& a) {
             for (int i = 0; i < 60; ++i) a.merchantName += "茶";
         }),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fieldsOf(checkAppearance(c.appearance).result), c.fields);
    }
}

TEST_F(AppearanceTest, ARefusedAppearanceLeavesTheOneInUse) {
    Appearance first;
    first.merchantName = "First";
    ASSERT_TRUE(setAppearance(first));
    Appearance second;
    second.merchantName = "Second";
    second.light.text = "#ffffff";
    second.cornerRadius = 99;
    const auto result = setAppearance(second);
    EXPECT_EQ(result.code(), ResultCode::invalidArgument);
    EXPECT_NE(result.message().find("\ncornerRadius: 99 px is outside 0 to 24 px"), std::string::npos)
        << result.message();
    EXPECT_NE(result.message().find("light.text: text #ffffff on background"), std::string::npos)
        << result.message();
    EXPECT_EQ(currentAppearance().merchantName, "First");
}

TEST_F(AppearanceTest, ALogoIsCheckedForItsTypeSizeAndReferences) {
    const auto svg = [](std::string_view inside) {
        return std::string(
                   R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)") +
               std::string(inside) + "</svg>";
    };
    const struct {
        const char* file;
        std::string contents;
        const char* refusal;  // a part of it; none: taken
    } cases[] = {
        {"logo.png", pngHeader(128, 64), nullptr},
        {"LOGO.SVG", std::string(kSvg), nullptr},
        {"wide.png", pngHeader(kMaxLogoPixels + 1, 10), "a PNG of 4097 x 10 px; at most 4096 px each way"},
        {"empty.png", pngHeader(0, 10), "a PNG of 0 x 10 px"},
        {"svg.png", std::string(kSvg), "not a PNG image"},
        {"png.svg", pngHeader(10, 10), "not well-formed XML"},
        {"logo.gif", "GIF89a", "not a .png or .svg file"},
        {"script.svg", svg("<script>alert(1)</script>"), "an SVG with a <script> element"},
        {"event.svg", svg(R"~(<rect onload="alert(1)"/>)~"), "an SVG with an event attribute (onload)"},
        {"foreign.svg", svg("<foreignObject><p>hi</p></foreignObject>"),
         "an SVG with a <foreignObject> element"},
        {"html.svg", svg(R"(<p xmlns="http://www.w3.org/1999/xhtml">hi</p>)"), "an SVG with an HTML element"},
        {"image.svg", svg(R"(<image href="https://logo.invalid/x.png"/>)"),
         "a reference outside the image (href)"},
        {"xlink.svg", svg(R"(<use xlink:href="other.svg#a"/>)"), "a reference outside the image (href)"},
        {"data.svg", svg(R"(<image href="data:image/png;base64,AAAA"/>)"), "a reference outside the image"},
        {"style.svg", svg("<style>rect { fill: url( 'https://logo.invalid/f' ) }</style>"),
         "CSS with a url() outside the image"},
        {"import.svg", svg("<style>@import 'x.css';</style>"), "CSS that loads @import"},
        {"escape.svg", svg(R"~(<rect style="fill: u\72l(https://logo.invalid/f)"/>)~"), "CSS with an escape"},
        {"attribute.svg", svg(R"~(<rect fill="url(https://logo.invalid/f)"/>)~"),
         "CSS with a url() outside the image"},
        {"animate.svg", svg(R"~(<a href="#r"><set attributeName="href" to="javascript:alert(1)"/></a>)~"),
         "an animation of href"},
        {"entity.svg",
         R"(<!DOCTYPE svg [<!ENTITY e "x">]><svg xmlns="http://www.w3.org/2000/svg"><text>&e;</text></svg>)",
         "an SVG with a DTD"},
        {"instruction.svg", "<?xml-stylesheet href=\"x.css\"?>" + svg(""),
         "an SVG with a processing instruction"},
        {"nonamespace.svg", "<svg><rect/></svg>", "not an SVG image"},
        {"html.svg", "<html><body/></html>", "not an SVG image"},
        {"large.svg", svg("<!--" + std::string(kMaxLogoBytes, ' ') + "-->"), "bytes; at most 65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir.write(c.file, c.contents);
        const auto logo = logoDataUrl(path);
        if (!c.refusal) {
            const bool png = std::string_view(c.file).ends_with(".png");
            EXPECT_EQ(logo.dataUrl,
                      std::string(png ? "data:image/png;base64," : "data:image/svg+xml;base64,") +
                          base64(c.contents));
            EXPECT_EQ(logo.refusal, "");
            continue;
        }
        EXPECT_EQ(logo.dataUrl, "");
        EXPECT_NE(logo.refusal.find(c.refusal), std::string::npos) << logo.refusal;
    }
    EXPECT_NE(logoDataUrl(dir.path() / "missing.png").refusal.find("missing.png: no such file"),
              std::string::npos);

    Appearance appearance;
    appearance.logo = dir.path() / "script.svg";
    ASSERT_EQ(fieldsOf(checkAppearance(appearance).result), std::vector<std::string>{"logo"});
    EXPECT_FALSE(setAppearance(appearance));
    EXPECT_EQ(currentAppearance().logoDataUrl, "");
}

TEST_F(AppearanceTest, ReadsTheJsonFormOrSaysWhatIsWrong) {
    const auto read =
        readAppearance(R"({"scheme": "dark", "light": {"accent": "#1f6f4a"}, "dark": {"text": "#eeeeee"},
        "cornerRadius": 14, "borderWidth": 1, "font": "sans-serif", "merchantName": "Tea", "logo": "logos/leaf.svg"})",
                       "/base");
    ASSERT_TRUE(read) << read.message();
    const Appearance& appearance = *read;
    EXPECT_EQ(appearance.scheme, ColorScheme::dark);
    EXPECT_EQ(appearance.light.accent, "#1f6f4a");
    EXPECT_EQ(appearance.dark.text, "#eeeeee");
    EXPECT_EQ(appearance.cornerRadius, 14);
    EXPECT_EQ(appearance.borderWidth, 1);
    EXPECT_EQ(appearance.font, FontFamily::sansSerif);
    EXPECT_EQ(appearance.merchantName, "Tea");
    EXPECT_EQ(appearance.logo, std::filesystem::path("/base/logos/leaf.svg"));

    const struct {
        const char* json;
        std::vector<std::string> fields;
    } cases[] = {
        {R"([1])", {"(file)"}},
        {R"({"scheme": "dim", "font": "fantasy"})", {"font", "scheme"}},
        {R"({"light": {"accent": 1, "shadow": "#000000"}, "dark": "black"})",
         {"dark", "light.accent", "light.shadow"}},
        {R"({"cornerRadius": 2.5, "borderWidth": "2", "css": "body{}"})",
         {"borderWidth", "cornerRadius", "css"}},
        {R"({"light": {"a": {"b": {"c": {"d": {}}}}}})", {"(file)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Appearance untouched;
        untouched.merchantName = "kept";
        EXPECT_EQ(fieldsOf(readAppearanceFields(c.json, "/base", untouched)), c.fields);
        EXPECT_EQ(untouched.merchantName, "kept");
        EXPECT_EQ(untouched.light.accent, "");
    }
}

}  // namespace
}  // namespace veltrane::internal
