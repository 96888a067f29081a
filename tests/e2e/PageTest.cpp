// The SDK's payment page in WebKitGTK or Qt WebEngine (Toolkit.h), through the SDK's own backend:
// each case of the table that the Chromium tests share (tests/support/page/cases.json), typed in by
// key events, with the messages the page posts to "ToApp", the page's state, an accessibility audit
// and screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#if defined(VELTRANE_TEST_QT)
#include <QApplication>
#include <QFont>
#include <QPalette>
#else
#include <gtk/gtk.h>
#endif

#include "Toolkit.h"
#include "pages/PageTemplate.h"
#include "support/NavigationRecorder.h"
#include "support/PageFill.h"
#include "veltrane/Appearance.h"
#include "veltrane/Bundle.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPatience = 20s;

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::filesystem::path kSupport = VELTRANE_PAGE_SUPPORT_DIR;

const json& table() {
    static const json cases = json::parse(readFile(kSupport / "cases.json"));
    return cases;
}

struct PageCase {
    std::string name;
    json spec;
};

void PrintTo(const PageCase& pageCase, std::ostream* out) {
    *out << pageCase.name;
}

std::vector<PageCase> pageCases() {
    std::vector<PageCase> cases;
    for (const auto& spec : table().at("cases")) cases.push_back({spec.at("name").get<std::string>(), spec});
    return cases;
}

// The page as the SDK finds it: the resource "demo" of type "html" in the SDK's bundle.
std::string pageTemplate() {
    Bundle::setSdk(VELTRANE_RESOURCES_DIR);
    const auto path = Bundle::sdk().pathForResource("demo", "html");
    if (!path) throw std::runtime_error("no demo.html in " + Bundle::sdk().bundlePath().string());
    return readFile(*path);
}

std::map<std::string, std::string, std::less<>> orderValues(const json& spec) {
    json order = table().at("order");
    // A case's null keeps its placeholder unfilled.
    const json overrides = spec.value("order", json::object());
    for (const auto& [name, value] : overrides.items()) order[name] = value;
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& [name, value] : order.items()) {
        if (!value.is_null()) values[name] = value.get<std::string>();
    }
    return values;
}

// How the case is shown: its appearance (by name, from the table's "appearances", or as written)
// in a toolkit of its preference.
test::PageLook lookOf(const json& spec) {
    test::PageLook look;
    if (spec.contains("appearance")) {
        const json& appearance = spec.at("appearance");
        look.appearance =
            appearance.is_string() ? table().at("appearances").at(appearance.get<std::string>()) : appearance;
    }
    look.base = kSupport.string();
    look.toolkitDark = spec.value("toolkit", "light") == "dark";
    look.toolkitFont = spec.value("toolkitFont", "");
    return look;
}

class RecordingHandler : public web::ScriptMessageHandler {
public:
    void userContentController(web::UserContentController&, const web::ScriptMessage& message) override {
        bodies.push_back(message.body.isText() ? message.body.description()
                                               : "(not text) " + message.body.description());
    }
    std::vector<std::string> bodies;
};

// A window of the case's size showing the page in a web view with a "ToApp" handler.
class PageOnScreen {
public:
    PageOnScreen(double width, double height, bool withHandler)
        : window_(std::make_shared<ui::Window>(ui::Rect{0, 0, width, height})),
          root_(std::make_shared<ui::ViewController>()),
          delegate_(std::make_shared<test::RecordingDelegate>()),
          handler_(std::make_shared<RecordingHandler>()) {
        web::WebViewConfiguration configuration;
        if (withHandler) configuration.userContentController->addScriptMessageHandler(handler_, "ToApp");
        webView_ = std::make_shared<web::WebView>(ui::Rect{}, configuration);
        webView_->setNavigationDelegate(delegate_);
        root_->view()->addSubview(webView_);
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
    }

    bool load(const std::string& html) {
        webView_->loadHTMLString(html, std::nullopt);
        return toolkit.runUntil([&] { return delegate_->finished(); }, kPatience);
    }

    // The text the script yields; a failure when it raised an error or yielded no text.
    std::optional<std::string> evaluate(const std::string& script) {
        bool answered = false;
        std::optional<web::ScriptValue> value;
        std::optional<web::Error> error;
        webView_->evaluateJavaScript(script,
                                     [&](std::optional<web::ScriptValue> v, std::optional<web::Error> e) {
                                         answered = true;
                                         value = std::move(v);
                                         error = std::move(e);
                                     });
        if (!toolkit.runUntil([&] { return answered; }, kPatience)) {
            ADD_FAILURE() << "the page did not answer an evaluation";
            return std::nullopt;
        }
        if (error) {
            ADD_FAILURE() << "the page raised: " << error->localizedDescription;
            return std::nullopt;
        }
        return value ? value->text() : std::nullopt;
    }

    // Waits for `count` messages, then a little more for any that must not come.
    const std::vector<std::string>& posted(std::size_t count) {
        toolkit.runUntil([&] { return handler_->bodies.size() >= count; }, kPatience);
        toolkit.runUntil([] { return false; }, 200ms);
        return handler_->bodies;
    }

    web::WebView& webView() { return *webView_; }

private:
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::ViewController> root_;
    std::shared_ptr<test::RecordingDelegate> delegate_;
    std::shared_ptr<RecordingHandler> handler_;
    std::shared_ptr<web::WebView> webView_;
};

class PageInTheEngine : public ::testing::TestWithParam<PageCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(startToolkit()) << "the e2e tests need a display: run them under xvfb-run";
        // The pictures are of the page in a prepared web process, as an app that opts in shows it;
        // the other cases' web views are made cold.
        if (GetParam().spec.contains("screenshot")) {
            web::prepareWebProcess();
            ASSERT_TRUE(toolkit.runUntil([] { return toolkit.hasPreparedWebProcess(); }, kPatience));
        }
    }
};

TEST_P(PageInTheEngine, BehavesAsTheTableSays) {
    const json& spec = GetParam().spec;
    PageOnScreen page(spec.value("width", 375.0), spec.value("height", 812.0), spec.value("handler", true));
    const auto look = lookOf(spec);
    EXPECT_EQ(!test::appearanceRefusal(look).empty(), spec.value("refused", false))
        << "whether the SDK refused the appearance: " << test::appearanceRefusal(look);
    ASSERT_TRUE(page.load(test::fillPage(pageTemplate(), orderValues(spec), look)));
    ASSERT_TRUE(page.evaluate(readFile(kSupport / "driver.js") + "; 'ready'"));

    const auto expandedText = page.evaluate("JSON.stringify(PageDriver.expand(" + spec.dump() + "))");
    ASSERT_TRUE(expandedText);
    const json expanded = json::parse(*expandedText);
    // Steps are named by number only: they hold card data.
    int number = 0;
    for (const auto& step : expanded.at("steps")) {
        ++number;
        ASSERT_TRUE(page.evaluate("String(PageDriver.step(" + step.dump() + "))")) << "step " << number;
    }

    const auto& expectedPosted = expanded.at("posted");
    const json posted = page.posted(expectedPosted.size());
    const auto failures = page.evaluate("JSON.stringify(PageDriver.comparePosted(" + posted.dump() + ", " +
                                        expectedPosted.dump() + ").concat(PageDriver.verify(" +
                                        expanded.at("expect").dump() + ")))");
    ASSERT_TRUE(failures);
    for (const auto& failure : json::parse(*failures)) ADD_FAILURE() << failure.get<std::string>();

    if (spec.value("audit", false)) {
        const std::filesystem::path axe = VELTRANE_AXE_SCRIPT;
        ASSERT_TRUE(std::filesystem::exists(axe)) << axe << " is missing: run scripts/bootstrap.sh";
        ASSERT_TRUE(page.evaluate(readFile(axe) + "; 'ready'"));
        ASSERT_TRUE(page.evaluate("String(PageDriver.startAudit())"));
        std::string result;
        ASSERT_TRUE(toolkit.runUntil(
            [&] {
                result = page.evaluate("PageDriver.auditResult()").value_or("");
                return !result.empty();
            },
            kPatience));
        const json audit = json::parse(result);
        ASSERT_FALSE(audit.contains("error")) << audit.at("error");
        std::cout << "axe-core WCAG 2.1 A/AA in " << toolkit.engine << ", " << GetParam().name << ": "
                  << audit.at("violations").size() << " violations, " << audit.at("passes")
                  << " rules passed\n";
        for (const auto& violation : audit.at("violations")) ADD_FAILURE() << "axe: " << violation.dump();
    }

    if (spec.contains("screenshot")) {
        const std::filesystem::path directory = VELTRANE_SCREENSHOT_DIR;
        std::filesystem::create_directories(directory);
        const auto file = directory / (std::string(test::kFilePrefix) + "-" +
                                       spec.at("screenshot").get<std::string>() + ".png");
        EXPECT_TRUE(toolkit.writeSnapshot(page.webView(), file, kPatience)) << file;
    }
}

// An appearance that follows the toolkit gets the app's dark theme and UI font, as the app sets them.
TEST(ToolkitLook, TheAppsDarkThemeAndFontReachThePage) {
    ASSERT_TRUE(startToolkit()) << "the e2e tests need a display: run them under xvfb-run";
    Appearance appearance;
    appearance.font = FontFamily::toolkit;
    ASSERT_TRUE(setAppearance(appearance));
    const auto filled = [] {
        return internal::fillTemplate(
            "@=scheme=@|@=font=@", internal::pageSubstitutions(internal::PageKind::hosted, {}, "TWD", false));
    };
#if defined(VELTRANE_TEST_QT)
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    QPalette dark = palette;
    dark.setColor(QPalette::Window, QColor(30, 32, 36));
    QApplication::setPalette(dark);
    QApplication::setFont(QFont("DejaVu Serif"));
    EXPECT_EQ(filled(), "dark|toolkit:DejaVu Serif");
    QApplication::setPalette(palette);
    QApplication::setFont(font);
#else
    GtkSettings* settings = gtk_settings_get_default();
    gboolean preferred = FALSE;
    gchar* font = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferred, "gtk-font-name", &font, nullptr);
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, "gtk-font-name", "DejaVu Serif 11",
                 nullptr);
    EXPECT_EQ(filled(), "dark|toolkit:DejaVu Serif");
    g_object_set(settings, "gtk-application-prefer-dark-theme", preferred, "gtk-font-name", font, nullptr);
    g_free(font);
#endif
    EXPECT_EQ(filled().substr(0, 6), "light|");
    ASSERT_TRUE(setAppearance(Appearance{}));
}

INSTANTIATE_TEST_SUITE_P(Table, PageInTheEngine, ::testing::ValuesIn(pageCases()),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

#if !defined(VELTRANE_TEST_QT)  // the same in every engine: run with the GTK build only
// The page's script reads the placeholders' values from the DOM: each sits in one attribute value
// and nowhere else, so no value can reach a script, a style, an event handler or an address.
TEST(PageTemplate, HoldsEachPlaceholderInOneAttributeValueOnly) {
    const std::string page = pageTemplate();
    std::vector<std::string_view> names(test::kPagePlaceholders.begin(), test::kPagePlaceholders.end());
    names.insert(names.end(), test::kAppearancePlaceholders.begin(), test::kAppearancePlaceholders.end());
    for (const auto name : names) {
        SCOPED_TRACE(std::string(name));
        const std::string placeholder = "@=" + std::string(name) + "=@";
        const auto first = page.find(placeholder);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(page.find(placeholder, first + 1), std::string::npos) << "more than once";
        const std::regex attribute(R"(\sdata-[a-z0-9-]+="$)");
        EXPECT_TRUE(std::regex_search(page.substr(0, first), attribute))
            << "not a data attribute's whole value";
        EXPECT_EQ(page.substr(first + placeholder.size(), 1), "\"");
    }
    // The order's element, then the appearance's.
    const auto order = page.find("<div id=\"order\" hidden");
    ASSERT_NE(order, std::string::npos);
    const auto orderEnd = page.find("></div>", order);
    const auto appearance = page.find("<div id=\"appearance\" hidden");
    ASSERT_EQ(appearance, orderEnd + std::string_view("></div>\n").size());
    const auto appearanceEnd = page.find("></div>", appearance);
    EXPECT_EQ(page.find("@=", appearanceEnd), std::string::npos) << "a placeholder after the data's elements";
    EXPECT_EQ(page.rfind("@=", order), std::string::npos) << "a placeholder before the order's element";
}

TEST(PageFill, EscapesTheFiveCharactersAndFillsEveryOccurrence) {
    EXPECT_EQ(test::fillPage("@=orderdesc=@", {{"orderdesc", R"(<a href="x">Tom & 'Jo'</a>)"}}),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jo&#39;&lt;/a&gt;");
    EXPECT_EQ(test::fillPage("@=amount=@ @=amount=@ @=isAE=@ @=other=@", {{"amount", "1&0"}}),
              "1&amp;0 1&amp;0 @=isAE=@ @=other=@");
}

#endif

}  // namespace
}  // namespace veltrane
