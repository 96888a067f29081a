#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(VELTRANE_TEST_QT)
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#else
#include <gtk/gtk.h>
#endif

#include "Toolkit.h"
#include "support/LoopbackServer.h"
#include "support/MessageRecorder.h"
#include "support/NavigationRecorder.h"
#include "support/TestSupport.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using web::ScriptValue;

// The limit for waits on something expected; waits that expect nothing use their own short time,
// as they run to the end when all is well.
constexpr auto kPatience = 20s;

web::URL url(const std::string& text) {
    // value() throws when the text is no URL, so a mistyped address fails the test where it is
    // used.
    return web::URL::fromString(text).value();
}

using test::RecordingDelegate;
using test::RecordingHandler;

// Two small pages on a free loopback port for the length of a test.
class LoopbackSite : public test::LoopbackServer {
public:
    LoopbackSite() {
        server().Get("/page", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<html><body><h1>Loopback</h1></body></html>", "text/html");
        });
        server().Get("/second", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<html><body><h1>Second</h1></body></html>", "text/html");
        });
        // A page that posts its own path, from whichever frame it is shown in.
        server().Get("/poster", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                "<script>window.webkit.messageHandlers.ToApp.postMessage('from ' + "
                "location.pathname)</script>",
                "text/html");
        });
        // One request per connection, so that stopping does not wait for an idle keep-alive.
        server().set_keep_alive_max_count(1);
    }
};

class Backend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startToolkit()) << "the e2e tests need a display: run them under xvfb-run";
    }

    static bool runUntil(const std::function<bool()>& done) { return toolkit.runUntil(done, kPatience); }

    // Returns a web view whose page has finished loading. The delegate is set before the load so
    // that it records the start event too. The wait uses EXPECT because ASSERT returns without a
    // value and so cannot stand in a function that returns one.
    static std::shared_ptr<web::WebView> loadedWebView(
        const std::string& html, const std::shared_ptr<RecordingDelegate>& delegate,
        const std::optional<web::URL>& baseURL = std::nullopt) {
        auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
        webView->setNavigationDelegate(delegate);
        webView->loadHTMLString(html, baseURL);
        EXPECT_TRUE(runUntil([&] { return delegate->finished(); }));
        return webView;
    }
};

TEST_F(Backend, MessagesPostedByThePageReachTheNamedHandler) {
    const auto handler = std::make_shared<RecordingHandler>();
    const auto other = std::make_shared<RecordingHandler>();
    web::WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(handler, "ToApp");
    configuration.userContentController->addScriptMessageHandler(other, "Other");
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    // A value that is not text comes as its JSON form, or "undefined" when it has none: never as
    // the page's source text.
    webView->loadHTMLString(R"(<script>
        const post = (body) => window.webkit.messageHandlers.ToApp.postMessage(body);
        post("a=1&b=2");
        post("close");
        post({n: 1});
        post(null);
        post(undefined);
        post(function secretCode() { return 1; });
        post(10n);
        post("end");
    </script>)",
                            std::nullopt);

    ASSERT_TRUE(runUntil([&] { return handler->messages.size() >= 8; }));
    toolkit.runUntil([] { return false; }, 200ms);  // nothing more comes
    EXPECT_EQ(handler->bodies(),
              (std::vector<ScriptValue>{ScriptValue::fromText("a=1&b=2"), ScriptValue::fromText("close"),
                                        ScriptValue::notText(R"({"n":1})"), ScriptValue::notText("null"),
                                        ScriptValue::notText("undefined"), ScriptValue::notText("undefined"),
                                        ScriptValue::notText("undefined"), ScriptValue::fromText("end")}));
    EXPECT_TRUE(other->messages.empty());
}

// The page's scripts can neither replace the handlers, nor change what they post or where, nor make
// up a frame's message with an origin of their choosing.
TEST_F(Backend, ThePageCannotTamperWithTheBridge) {
    const auto handler = std::make_shared<RecordingHandler>();
    web::WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(handler, "ToApp");
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    webView->loadHTMLString(R"(<script>
        const handlers = window.webkit.messageHandlers;
        const original = handlers.ToApp;
        const attempt = (change) => { try { change(); } catch (error) {} };
        attempt(() => { handlers.ToApp = {postMessage() {}}; });
        attempt(() => { original.postMessage = () => {}; });
        attempt(() => { window.webkit = {messageHandlers: {ToApp: {postMessage() {}}}}; });
        attempt(() => { delete window.webkit; });
        JSON.stringify = () => '["ToApp",true,"changed"]';
        EventTarget.prototype.dispatchEvent = () => true;
        window.dispatchEvent(new MessageEvent("message", {
            data: {"veltrane-frame-message": '["ToApp",true,"forged"]'}, origin: "https://gateway.test"}));
        document.dispatchEvent(new CustomEvent("veltrane-script-message", {detail: '["ToApp",true]'}));
        window.webkit.messageHandlers.ToApp.postMessage("intact");
    </script>)",
                            std::nullopt);

    ASSERT_TRUE(runUntil([&] { return !handler->messages.empty(); }));
    toolkit.runUntil([] { return false; }, 200ms);  // nothing more comes
    EXPECT_EQ(handler->bodies(), std::vector<ScriptValue>{ScriptValue::fromText("intact")});
    EXPECT_TRUE(webView->isLoadedPage(handler->messages[0].frameInfo));
}

TEST_F(Backend, MessagesTellTheMainFrameOfTheLoadedPageFromEveryOtherDocument) {
    const LoopbackSite site;
    const auto handler = std::make_shared<RecordingHandler>();
    web::WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(handler, "ToApp");
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
    const auto delegate = std::make_shared<RecordingDelegate>();
    webView->setNavigationDelegate(delegate);
    // A file: base, as the SDK's pages have, and a frame of another origin inside the page.
    webView->loadHTMLString("<iframe src=\"" + site.url("/poster") +
                                "\"></iframe><script>"
                                "window.webkit.messageHandlers.ToApp.postMessage('from the page')</script>",
                            url("file:///opt/veltrane/share/view"));
    ASSERT_TRUE(runUntil([&] { return handler->messages.size() >= 2; }));
    const auto from = [&](const std::string& body) -> std::optional<web::FrameInfo> {
        for (const auto& message : handler->messages) {
            if (message.body.text() == body) return message.frameInfo;
        }
        return std::nullopt;
    };
    const web::SecurityOrigin siteOrigin{"http", "127.0.0.1", site.port()};
    const auto page = from("from the page");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->isMainFrame);
    EXPECT_TRUE(webView->isLoadedPage(*page));
    const auto frame = from("from /poster");
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (web::FrameInfo{false, siteOrigin}));
    EXPECT_FALSE(webView->isLoadedPage(*frame));

    // A frame added once the page has loaded is heard as well.
    handler->messages.clear();
    webView->evaluateJavaScript("document.body.insertAdjacentHTML('beforeend', '<iframe src=\"" +
                                    site.url("/poster") + "?late\"></iframe>')",
                                {});
    ASSERT_TRUE(runUntil([&] { return !handler->messages.empty(); }));
    EXPECT_EQ(handler->messages[0].body.text(), "from /poster");
    EXPECT_EQ(handler->messages[0].frameInfo, (web::FrameInfo{false, siteOrigin}));

    // The page leaves for a foreign one, which posts from the main frame.
    handler->messages.clear();
    webView->evaluateJavaScript("location.href = '" + site.url("/poster") + "'", {});
    ASSERT_TRUE(runUntil([&] { return !handler->messages.empty(); }));
    EXPECT_EQ(handler->messages[0].frameInfo, (web::FrameInfo{true, siteOrigin}));
    EXPECT_FALSE(webView->isLoadedPage(handler->messages[0].frameInfo));
}

TEST_F(Backend, PagesGoOnlyWhereThePolicyAllowsAndOpenNoWindow) {
    const LoopbackSite site;
    test::ConsoleCapture lines;
    const auto delegate = std::make_shared<RecordingDelegate>();
    // A file: page, as the SDK's are.
    const auto webView = loadedWebView("<a id=blank target=_blank href=\"" + site.url("/page") + "\">new</a>",
                                       delegate, url("file:///opt/veltrane/share/view"));
    const auto page = webView->url();
    const auto refused = [&](const std::string& line) {
        return runUntil([&] { return lines.contains(line); });
    };

    const struct {
        const char* script;
        std::string line;
    } cases[] = {
        {"document.getElementById('blank').click()", "new window refused: " + site.url("/page")},
        // A data: address is shown without its data.
        {"document.body.insertAdjacentHTML('beforeend', '<iframe src=\"data:text/html,card\"></iframe>')",
         "navigation refused: data:text/html,... (4 bytes not shown)"},
        {"location.href = URL.createObjectURL(new Blob(['x'], {type: 'text/html'}))",
         "navigation refused: blob:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        webView->evaluateJavaScript(c.script, {});
        EXPECT_TRUE(refused(c.line)) << lines.text();
    }
    toolkit.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(webView->url(), page) << "the page is still the one shown";
    EXPECT_EQ(delegate->events.size(), 2u);
}

// Going back from a page of the network to the app's own page is refused (the page of loadHTMLString
// is no address to go to), and the refusal's line does not show that page.
TEST_F(Backend, GoingBackToTheLoadedPageIsRefusedWithoutPrintingIt) {
    const LoopbackSite site;
    test::ConsoleCapture lines;
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto webView =
        loadedWebView("<p>order 4000-2211 filled in</p>", delegate, url("file:///opt/veltrane/share/view"));
    delegate->events.clear();
    webView->loadRequest(url(site.url("/page")));
    ASSERT_TRUE(runUntil([&] { return delegate->finished(); }));
    // WebKitGTK keeps no history entry for the page; Qt WebEngine keeps one at a data: address.
#if defined(VELTRANE_TEST_QT)
    ASSERT_TRUE(webView->canGoBack());
#endif
    if (webView->canGoBack()) {
        webView->goBack();
        ASSERT_TRUE(runUntil([&] { return lines.contains("navigation refused: "); })) << lines.text();
        toolkit.runUntil([] { return false; }, 200ms);
    }
    EXPECT_EQ(webView->url(), url(site.url("/page")));
    EXPECT_FALSE(lines.contains("4000-2211")) << lines.text();
    EXPECT_FALSE(lines.contains("<p>")) << lines.text();
}

TEST_F(Backend, AnHtmlStringIsLoadedWholePastANul) {
    const auto delegate = std::make_shared<RecordingDelegate>();
    // The length is given because a string built from the bare literal would end at the NUL: 13
    // characters before it, the NUL itself and 21 after it make 35.
    const auto webView = loadedWebView(std::string("<p>before</p>\0<p id=after>after</p>", 35), delegate);
    bool answered = false;
    std::optional<std::string> text;
    // The element stands behind the NUL, so it exists only if the whole string reached the page.
    webView->evaluateJavaScript("document.getElementById('after') ? 'there' : 'cut'",
                                [&](std::optional<ScriptValue> value, std::optional<web::Error>) {
                                    // When the evaluation fails, `text` stays empty and the
                                    // comparison below reports it.
                                    if (value) text = value->text();
                                    answered = true;
                                });
    ASSERT_TRUE(runUntil([&] { return answered; }));
    EXPECT_EQ(text, "there");
}

TEST_F(Backend, EvaluationsAnswerWithTextOtherValuesOrTheError) {
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto webView = loadedWebView(
        R"(<script>function returnRST() { return "retcode=00&resultCode=0"; }</script>)", delegate);

    enum class Answer { text, notText, failure };
    // In the second case the doubled backslash leaves the escape for JavaScript to read, so the
    // script holds no NUL but its answer does. The expected view therefore needs its length, 3, or
    // it would stop after the first letter.
    const struct {
        const char* script;
        Answer answer;
        std::string_view expected;  // the text, the description, or a part of the error's description
    } cases[] = {
        {"returnRST()", Answer::text, "retcode=00&resultCode=0"},
        {"'a\\u0000b'", Answer::text, std::string_view("a\0b", 3)},
        {"42", Answer::notText, "42"},
        {"({a: 1})", Answer::notText, R"({"a":1})"},
        {"undefined", Answer::notText, "undefined"},
        {"throw new Error('boom')", Answer::failure, "boom"},
        {"noSuchFunction()", Answer::failure, "noSuchFunction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        bool answered = false;
        std::optional<ScriptValue> value;
        std::optional<web::Error> error;
        webView->evaluateJavaScript(c.script, [&](std::optional<ScriptValue> v, std::optional<web::Error> e) {
            answered = true;
            value = std::move(v);
            error = std::move(e);
        });
        ASSERT_TRUE(runUntil([&] { return answered; }));
        // An evaluation gives either a value or an error, and each branch checks that the other
        // one is absent.
        if (c.answer == Answer::failure) {
            ASSERT_TRUE(error);
            EXPECT_FALSE(value);
            // The rest of the message is the script engine's own wording, so a part of it is
            // enough.
            EXPECT_NE(error->localizedDescription.find(c.expected), std::string::npos)
                << error->localizedDescription;
        } else {
            ASSERT_TRUE(value);
            EXPECT_FALSE(error);
            // The number 42 and the string '42' have the same description; isText is what tells
            // them apart.
            EXPECT_EQ(value->isText(), c.answer == Answer::text);
            EXPECT_EQ(value->description(), c.expected);
        }
    }
}

TEST_F(Backend, ALoopbackPageStartsThenFinishesAtItsAddress) {
    const LoopbackSite site;
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    webView->setNavigationDelegate(delegate);

    webView->loadRequest(url(site.url("/page")));
    ASSERT_TRUE(runUntil([&] { return delegate->finished(); }));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish " + site.url("/page")}));
    EXPECT_EQ(webView->url(), url(site.url("/page")));
    // The first page has nothing behind it, so an empty start of the view must not count as
    // history.
    EXPECT_FALSE(webView->canGoBack());

    webView->loadRequest(url(site.url("/second")));
    // A load adds two events, start and finish, so the second ends at 4 and going back ends at 6.
    // The count keeps the finish of an earlier load from ending the wait too soon.
    ASSERT_TRUE(runUntil([&] { return delegate->events.size() == 4 && delegate->finished(); }));
    ASSERT_TRUE(webView->canGoBack());
    webView->goBack();
    ASSERT_TRUE(runUntil([&] { return delegate->events.size() == 6 && delegate->finished(); }));
    EXPECT_EQ(delegate->events.back(), "finish " + site.url("/page"));
    EXPECT_TRUE(webView->canGoForward());
}

TEST_F(Backend, ARefusedPortFailsTheProvisionalNavigation) {
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    webView->setNavigationDelegate(delegate);

    webView->loadRequest(url("http://127.0.0.1:" + std::to_string(test::refusedPort()) + "/page"));
    ASSERT_TRUE(runUntil([&] { return delegate->events.size() >= 2; }));
    toolkit.runUntil([] { return false; }, 200ms);  // no finish follows
    ASSERT_EQ(delegate->events.size(), 2u) << delegate->events.back();
    EXPECT_EQ(delegate->events[0], "start");
    EXPECT_TRUE(delegate->events[1].starts_with("fail ")) << delegate->events[1];
    EXPECT_GT(delegate->events[1].size(), std::string("fail ").size());
}

// Owns a web view, handles its messages and closes itself on "close", as the SDK's page controllers do.
class ClosingPage : public ui::ViewController,
                    public web::ScriptMessageHandler,
                    public web::NavigationDelegate {
public:
    void viewDidLoad() override {
        ViewController::viewDidLoad();
        // shared_from_this gives the base type, hence the cast. It also needs a shared_ptr that
        // owns the page already, so the view must not be loaded from a constructor.
        const auto self = std::dynamic_pointer_cast<ClosingPage>(shared_from_this());
        web::WebViewConfiguration configuration;
        // The page owns the web view, whose configuration holds the controller, which owns its
        // handlers. Registering the page itself would close that circle and it would never be
        // freed; the weak handler breaks it.
        configuration.userContentController->addScriptMessageHandler(
            std::make_shared<web::WeakScriptMessageHandler>(self), "ToApp");
        webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
        webView->setNavigationDelegate(self);
        view()->addSubview(webView);
        webView->loadHTMLString("<h1>Page</h1>", std::nullopt);
    }
    void didFinish(web::WebView&) override { loaded = true; }
    void userContentController(web::UserContentController&, const web::ScriptMessage& message) override {
        // This can release the presenter's reference to the page while the page's own method runs.
        // The weak handler that forwards the message holds a locked reference until the call
        // returns.
        if (message.body.text() == "close") dismiss(true);
    }

    std::shared_ptr<web::WebView> webView;
    bool loaded = false;
};

TEST_F(Backend, APresentedControllerOpensAModalWindowAndIsFreedWhenItsPageClosesIt) {
    const auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 640, 480});
    const auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    ASSERT_TRUE(runUntil([] { return toolkit.visibleWindowCount() == 1; }));

    auto page = std::make_shared<ClosingPage>();
    const std::weak_ptr<ClosingPage> watch = page;
    root->present(page, true);
    ASSERT_TRUE(runUntil([&] { return page->loaded && toolkit.visibleWindowCount() == 2; }));
    EXPECT_TRUE(toolkit.isShownModally(*page));
    EXPECT_FALSE(toolkit.isShownModally(*root));

    // The page itself asks to be closed.
    page->webView->evaluateJavaScript("window.webkit.messageHandlers.ToApp.postMessage('close')", {});
    page.reset();
    ASSERT_TRUE(runUntil([&] { return watch.expired(); }));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    ASSERT_TRUE(runUntil([] { return toolkit.visibleWindowCount() == 1; }));
}

// The app's own main window with content of its own, made, looked at and destroyed with the
// toolkit's own calls, and the one other window on screen: the page's.
#if defined(VELTRANE_TEST_QT)
class AppWindow {
public:
    AppWindow() : window_(new QMainWindow) {
        window_->setCentralWidget(new QLabel(QStringLiteral("The app's own content")));
        window_->setGeometry(100, 80, 900, 760);
        window_->show();
    }
    ~AppWindow() { destroy(); }
    void destroy() { delete window_.data(); }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    std::shared_ptr<ui::Window> adopt() { return qt::adoptWindow(*window_); }
    [[nodiscard]] bool isShownWithItsContent() const {
        return !window_.isNull() && window_->isVisible() && qobject_cast<QLabel*>(window_->centralWidget());
    }
    [[nodiscard]] ui::Rect frame() const { return rectOf(window_->geometry()); }
    // The whole screen as a PNG file, for a person to look at.
    bool writeScreen(const std::filesystem::path& file) const {
        return window_->screen()->grabWindow(0).save(QString::fromStdString(file.string()), "PNG");
    }

    [[nodiscard]] QWidget* page() const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget != window_ && widget->isVisible() && !widget->testAttribute(Qt::WA_DontShowOnScreen))
                return widget;
        }
        return nullptr;
    }
    [[nodiscard]] std::optional<ui::Rect> pageFrame() const {
        const QWidget* shown = page();
        return shown ? std::optional(rectOf(shown->geometry())) : std::nullopt;
    }
    [[nodiscard]] bool pageIsModalOverIt() const {
        const QWidget* shown = page();
        return shown && shown->parentWidget() == window_ && shown->isModal();
    }
    // The page's window gives the keys to its web view (or the view's own focus proxy).
    [[nodiscard]] bool pageFocusesItsWebView() const {
        const QWidget* shown = page();
        for (const QWidget* focus = shown ? shown->focusWidget() : nullptr; focus;
             focus = focus->parentWidget()) {
            if (focus->inherits("QWebEngineView")) return true;
        }
        return false;
    }

private:
    static ui::Rect rectOf(const QRect& rect) {
        return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
    }

    QPointer<QMainWindow> window_;
};
#else
class AppWindow {
public:
    AppWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        content_ = gtk_label_new("The app's own content");
        gtk_container_add(GTK_CONTAINER(window_), content_);
        gtk_window_move(GTK_WINDOW(window_), 100, 80);
        gtk_window_set_default_size(GTK_WINDOW(window_), 900, 760);
        gtk_widget_show_all(window_);
    }
    ~AppWindow() { destroy(); }
    void destroy() {
        if (window_) gtk_widget_destroy(window_);
    }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    std::shared_ptr<ui::Window> adopt() { return gtk::adoptWindow(GTK_WINDOW(window_)); }
    [[nodiscard]] bool isShownWithItsContent() const {
        return window_ && gtk_widget_get_visible(window_) && gtk_bin_get_child(GTK_BIN(window_)) == content_;
    }
    [[nodiscard]] ui::Rect frame() const { return frameOf(GTK_WINDOW(window_)); }
    // The whole screen as a PNG file, for a person to look at.
    bool writeScreen(const std::filesystem::path& file) const {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        const bool written = shot && gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
        if (shot) g_object_unref(shot);
        return written;
    }

    [[nodiscard]] GtkWindow* page() const {
        GtkWindow* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (GTK_WIDGET(window) != window_ && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
                gtk_widget_get_visible(GTK_WIDGET(window)))
                found = window;
        }
        g_list_free(windows);
        return found;
    }
    [[nodiscard]] std::optional<ui::Rect> pageFrame() const {
        GtkWindow* shown = page();
        return shown ? std::optional(frameOf(shown)) : std::nullopt;
    }
    [[nodiscard]] bool pageIsModalOverIt() const {
        GtkWindow* shown = page();
        return shown && gtk_window_get_transient_for(shown) == GTK_WINDOW(window_) &&
               gtk_window_get_modal(shown);
    }
    [[nodiscard]] bool pageFocusesItsWebView() const {
        GtkWindow* shown = page();
        GtkWidget* focus = shown ? gtk_window_get_focus(shown) : nullptr;
        return focus && g_type_is_a(G_OBJECT_TYPE(focus), g_type_from_name("WebKitWebView"));
    }

private:
    static ui::Rect frameOf(GtkWindow* window) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &width, &height);
        return {double(x), double(y), double(width), double(height)};
    }

    GtkWidget* window_;
    GtkWidget* content_;
};
#endif

// The app's own window adopted: the page opens modal over it, centred, of the window's presentation
// size (never larger than the screen), its web view focused; the app's window and content stay, and
// outlive both the page and the adopted ui::Window.
TEST_F(Backend, APageIsPresentedModalOverTheAppsOwnWindowCentredSizedAndFocused) {
    AppWindow app;
    ASSERT_TRUE(runUntil([] { return toolkit.visibleWindowCount() == 1; }));
    auto adopted = app.adopt();
    ASSERT_TRUE(adopted);
    adopted->makeKeyAndVisible();
    EXPECT_TRUE(app.isShownWithItsContent()) << "no view of ours replaces the app's content";

    const struct {
        const char* name;
        std::optional<ui::Size> size;
        ui::Size expected;  // on Xvfb's 1280x1024 screen
    } cases[] = {
        {"by default", std::nullopt, ui::Window::kDefaultPresentationSize},
        {"a size of the app's choosing", ui::Size{400, 500}, {400, 500}},
        {"never larger than the screen", ui::Size{3000, 3000}, {1280, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size) adopted->setPresentationSize(*c.size);
        auto page = std::make_shared<ClosingPage>();
        adopted->rootViewController()->present(page, true);
        ASSERT_TRUE(runUntil([&] { return page->loaded && toolkit.visibleWindowCount() == 2; }));
        EXPECT_TRUE(app.pageIsModalOverIt());
        EXPECT_TRUE(toolkit.isShownModally(*page));
        EXPECT_TRUE(app.pageFocusesItsWebView());
        const auto size = [&] {
            const auto frame = app.pageFrame();
            return frame ? ui::Size{frame->width, frame->height} : ui::Size{};
        };
        EXPECT_TRUE(runUntil([&] { return size() == c.expected; })) << size().width << "x" << size().height;
        if (!c.size) {
            toolkit.runUntil([] { return false; }, 500ms);  // the page paints; the picture is only looked at
            // Left in the test's working directory, for a person to look at.
            EXPECT_TRUE(app.writeScreen(std::string(test::kFilePrefix) + "-page-over-the-apps-window.png"));
        }
        if (c.expected.height < app.frame().height) {
            const auto frame = app.pageFrame().value_or(ui::Rect{});
            const auto over = app.frame();
            EXPECT_NEAR(frame.x + frame.width / 2, over.x + over.width / 2, 1.0);
            EXPECT_NEAR(frame.y + frame.height / 2, over.y + over.height / 2, 1.0);
        }

        const std::weak_ptr<ClosingPage> watch = page;
        page->webView->evaluateJavaScript("window.webkit.messageHandlers.ToApp.postMessage('close')", {});
        page.reset();
        ASSERT_TRUE(runUntil([&] { return watch.expired() && toolkit.visibleWindowCount() == 1; }));
        EXPECT_TRUE(app.isShownWithItsContent());
    }

    adopted.reset();
    toolkit.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(app.isShownWithItsContent()) << "the app's window outlives the adopted ui::Window";
}

// The app may destroy its own window while a page is presented over it: the page goes with it, as
// when the customer closes it, and the SDK's views with their controller.
TEST_F(Backend, APageGoesWithTheAppsOwnWindowWhenTheAppDestroysIt) {
    AppWindow app;
    const auto adopted = app.adopt();
    adopted->makeKeyAndVisible();
    auto page = std::make_shared<ClosingPage>();
    const std::weak_ptr<ClosingPage> watch = page;
    adopted->rootViewController()->present(page, true);
    ASSERT_TRUE(runUntil([&] { return page->loaded; }));
    page.reset();

    app.destroy();
    ASSERT_TRUE(runUntil([&] { return watch.expired(); }));
    EXPECT_EQ(adopted->rootViewController()->presentedViewController(), nullptr);
    EXPECT_TRUE(runUntil([] { return toolkit.visibleWindowCount() == 0; }));
}

// The pixels of a PNG file as RGBA, or none when it cannot be read.
std::optional<std::vector<png_byte>> readPng(const std::filesystem::path& file) {
    png_image image{};
    // libpng's simplified reader refuses an image whose version is not set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
    // Set after the header is read and before the size is taken: libpng then converts the file's
    // own format to four bytes a pixel, and PNG_IMAGE_SIZE counts on that.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without gaps, which the pixel loop in the snapshot test
    // relies on.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return pixels;
}

TEST_F(Backend, ASnapshotOfAPageOnScreenIsWrittenAndNotBlank) {
    const auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 400, 300});
    const auto root = std::make_shared<ui::ViewController>();
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto webView = std::make_shared<web::WebView>(ui::Rect{}, web::WebViewConfiguration{});
    webView->setNavigationDelegate(delegate);
    root->view()->addSubview(webView);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    webView->loadHTMLString(R"(<body style="margin:0;background:#fff">
        <div style="width:50%;height:100vh;background:#c00"></div></body>)",
                            std::nullopt);
    ASSERT_TRUE(runUntil([&] { return delegate->finished(); }));

    // Left in the test's working directory, for a person to look at.
    const std::filesystem::path file = "page-snapshot.png";
    ASSERT_TRUE(toolkit.writeSnapshot(*webView, file, kPatience));
    const auto pixels = readPng(file);
    ASSERT_TRUE(pixels);
    std::size_t red = 0;
    std::size_t white = 0;
    for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) {
        const auto r = (*pixels)[i], g = (*pixels)[i + 1], b = (*pixels)[i + 2];
        if (r > 180 && g < 40 && b < 40) ++red;
        if (r > 240 && g > 240 && b > 240) ++white;
    }
    const std::size_t all = pixels->size() / 4;
    EXPECT_GT(red, all / 4);
    EXPECT_GT(white, all / 4);

    // A file that cannot be written is a refusal that names it, not a quiet false.
    const std::filesystem::path unwritable = "no-such-folder/page-snapshot.png";
    const auto refused = toolkit.writeSnapshot(*webView, unwritable, kPatience);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), ResultCode::failed);
    EXPECT_NE(refused.message().find(unwritable.string()), std::string::npos) << refused.message();
}

// A prepared web view is taken by the next web view, then made again once that one is gone; the
// page that takes one starts clean: no cookie, storage or history of the page before it.
TEST_F(Backend, APreparedWebProcessIsTakenByTheNextWebViewWhichStartsClean) {
    const LoopbackSite site;
    web::prepareWebProcess();
    ASSERT_TRUE(runUntil([] { return toolkit.hasPreparedWebProcess(); }));
    EXPECT_EQ(toolkit.visibleWindowCount(), 0U) << "a prepared web view waits on no screen";
    const auto state = [&](web::WebView& webView, const std::string& script) {
        std::optional<std::string> answer;
        webView.evaluateJavaScript(
            script, [&](std::optional<ScriptValue> value, std::optional<web::Error> error) {
                answer = value ? value->description() : "error: " + error->localizedDescription;
            });
        EXPECT_TRUE(runUntil([&] { return answer.has_value(); }));
        return answer.value_or("");
    };
    const std::string readState =
        "document.cookie + '|' + (localStorage.getItem('kept') || '') + '|' + "
        "(sessionStorage.getItem('kept') || '')";

    const auto visit = [&](const std::string& path, const std::shared_ptr<RecordingHandler>& handler) {
        web::WebViewConfiguration configuration;
        configuration.userContentController->addScriptMessageHandler(handler, "ToApp");
        auto webView = std::make_shared<web::WebView>(ui::Rect{}, configuration);
        EXPECT_FALSE(toolkit.hasPreparedWebProcess()) << "taken by the new web view";
        const auto delegate = std::make_shared<RecordingDelegate>();
        webView->setNavigationDelegate(delegate);
        // The app's own page first, as the SDK's controllers load it, then a page of the network.
        webView->loadHTMLString("<script>window.webkit.messageHandlers.ToApp.postMessage('own')</script>",
                                url("file:///opt/veltrane/share/view"));
        EXPECT_TRUE(runUntil([&] { return delegate->finished() && !handler->messages.empty(); }));
        EXPECT_FALSE(webView->canGoBack()) << "the empty document it was prepared with is no history";
        EXPECT_TRUE(!handler->messages.empty() && webView->isLoadedPage(handler->messages.front().frameInfo));
        delegate->events.clear();
        webView->loadRequest(url(site.url(path)));
        EXPECT_TRUE(runUntil([&] { return delegate->finished(); }));
        return webView;
    };

    auto first = visit("/page", std::make_shared<RecordingHandler>());
    EXPECT_EQ(state(*first,
                    "document.cookie = 'kept=1; max-age=3600'; localStorage.setItem('kept', '1'); "
                    "sessionStorage.setItem('kept', '1'); " +
                        readState),
              "kept=1|1|1");
    first.reset();
    ASSERT_TRUE(runUntil([] { return toolkit.hasPreparedWebProcess(); })) << "made again";

    const auto second = visit("/second", std::make_shared<RecordingHandler>());
    EXPECT_EQ(state(*second, readState), "||");
}

}  // namespace
}  // namespace veltrane
