// The payment page's show to its first paint, against a bare web view of the same engine loading the
// same page. Every figure is one page shown in a fresh process (a child of this one), as at an app's
// start: a web engine keeps processes and caches from one page to the next within a process, and the
// first page after start is the one a web process prepared at start is for. The variants run
// interleaved, in a new order each round, so that each sees the same machine load.
//
// First paint: the engine's own event. WebKitGTK: the web view's first draw after its load of the page
// committed. Qt WebEngine: the first paint of the view's render widget after the page's load finished.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Interleave.h"
#include "pages/PageTemplate.h"
#include "platform/Backend.h"
#include "veltrane/Bundle.h"
#include "veltrane/ViewController.h"
#include "veltrane/console.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

#if defined(VELTRANE_BENCH_GTK)
#include <webkit2/webkit2.h>

#include "platform/gtk/GtkBackend.h"
#include "veltrane/platform/gtk.h"
#endif
#if defined(VELTRANE_BENCH_QT)
#include <QEvent>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "platform/qt/QtBackend.h"
#include "veltrane/platform/qt.h"
#endif

namespace veltrane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The app's window, and the page's: the SDK presents its page at the app window's presentation size,
// and the bare view shows the same page at the same size.
constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kPageWidth = int(ui::Window::kDefaultPresentationSize.width);
constexpr int kPageHeight = int(ui::Window::kDefaultPresentationSize.height);
constexpr auto kPatience = 60s;

// Where the time to first paint goes: with VELTRANE_PAGE_BENCH_MARKS naming a file, each child
// appends its marks to it ("variant mark ms", from the show's start), in the order they came.
class Marks {
public:
    static Marks& shared() {
        static Marks marks;
        return marks;
    }
    void start(std::string variant) {
        variant_ = std::move(variant);
        started_ = Clock::now();
    }
    void mark(const std::string& name) {
        if (file_) {
            const double at = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
            std::fprintf(file_, "%s %s %.3f\n", variant_.c_str(), name.c_str(), at);
        }
    }
    void markOnce(const std::string& name) {
        if (file_ && seen_.insert(name).second) mark(name);
    }
    [[nodiscard]] bool enabled() const { return file_ != nullptr; }
    // The child ends with _Exit.
    void flush() {
        if (file_) std::fflush(file_);
    }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;

private:
    Marks() {
        if (const char* path = std::getenv("VELTRANE_PAGE_BENCH_MARKS")) file_ = std::fopen(path, "a");
    }
    std::FILE* file_ = nullptr;
    std::string variant_;
    Clock::time_point started_ = Clock::now();
    std::set<std::string> seen_;
};

// Set by the engine's events; the child waits on it.
struct FirstPaint {
    bool loaded = false;
    bool painted = false;
};

// The hosted page as the coordinator fills it for an order, and its base address.
struct Page {
    std::string html;
    web::URL baseURL;
};

Page hostedPage() {
    Bundle::setSdk(VELTRANE_BENCH_RESOURCES_DIR);
    VeltraneParams order;
    order.storeID = "1234567890";
    order.orderNo = "BENCH-1";
    order.amount = "1500";
    order.orderDesc = "Green tea";
    order.language = "2";
    order.transType = "1";
    const auto text = internal::readPageTemplate(Bundle::sdk());
    if (!text) throw std::runtime_error("no page template in " VELTRANE_BENCH_RESOURCES_DIR);
    const auto filled = internal::fillTemplate(
        *text, internal::pageSubstitutions(internal::PageKind::hosted, order, "TWD", true));
    // As the page controllers give it.
    const auto base = web::URL::fromString("file:///" + Bundle::sdk().bundlePath().string() + "/view");
    return {filled, base.value()};
}

// --- the toolkits: start, run the loop, watch a view for its first paint, a bare view ---

struct Toolkit {
    bool (*start)();
    bool (*runUntil)(const std::function<bool()>&, std::chrono::milliseconds);
    bool (*hasPreparedWebProcess)();
    // Watches the SDK's web view, whose load has started, for its first paint.
    void (*watch)(web::WebView&, FirstPaint&);
    // A bare view of the engine in a window of its own, loading `page`; watched for its first paint.
    void (*bare)(const Page&, FirstPaint&);
};

#if defined(VELTRANE_BENCH_GTK)
void watchGtk(GtkWidget* view, FirstPaint& paint) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<FirstPaint*>(data)->loaded = true;
                     }),
                     &paint);
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
                               auto* paint = static_cast<FirstPaint*>(data);
                               if (paint->loaded) paint->painted = true;
                               return gboolean(FALSE);
                           }),
                           &paint);
}

const Toolkit gtkToolkit{
    [] {
        setenv("NO_AT_BRIDGE", "1", 0);
        return static_cast<bool>(gtk::install());
    },
    &gtk::runUntil,
    &gtk::hasPreparedWebProcess,
    [](web::WebView& webView, FirstPaint& paint) {
        watchGtk(internal::widgetOf(internal::PlatformAccess::peer(webView)), paint);
    },
    [](const Page& page, FirstPaint& paint) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), kPageWidth, kPageHeight);
        GtkWidget* view = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(window), view);
        watchGtk(view, paint);
        gtk_widget_show_all(window);
        GBytes* bytes = g_bytes_new(page.html.data(), page.html.size());
        webkit_web_view_load_bytes(WEBKIT_WEB_VIEW(view), bytes, "text/html", "UTF-8",
                                   page.baseURL.absoluteString().c_str());
        g_bytes_unref(bytes);
    },
};
#endif

#if defined(VELTRANE_BENCH_QT)
// Marks the first paint of the view's render widget after the page's load finished.
class PaintWatch final : public QObject {
public:
    PaintWatch(QWebEngineView& view, FirstPaint& paint) : QObject(&view), view_(view), paint_(paint) {
        QWebEnginePage* page = view.page();
        QObject::connect(page, &QWebEnginePage::loadFinished, this, [this, &view](bool) {
            Marks::shared().markOnce("loadFinished");
            paint_.loaded = true;
            if (QWidget* render = view.focusProxy()) render->installEventFilter(this);
        });
        if (!Marks::shared().enabled()) return;
        // The steps before: the load's start and end, the render widget's making and its paints.
        QObject::connect(page, &QWebEnginePage::loadStarted, this,
                         [] { Marks::shared().markOnce("loadStarted"); });
        QObject::connect(page, &QWebEnginePage::loadProgress, this,
                         [](int percent) { Marks::shared().mark("loadProgress" + std::to_string(percent)); });
        view.installEventFilter(this);
        if (QWidget* render = view.focusProxy()) render->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) {
            Marks::shared().markOnce("renderWidget");
            if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
                child->installEventFilter(this);
        }
        const bool render = watched == view_.focusProxy();
        if (render && event->type() == QEvent::Show) Marks::shared().markOnce("renderShown");
        if (render && event->type() == QEvent::Paint) {
            Marks::shared().markOnce(paint_.loaded ? "paint" : "paintBeforeLoad");
            if (paint_.loaded) paint_.painted = true;
        }
        return false;
    }

private:
    QWebEngineView& view_;
    FirstPaint& paint_;
};

const Toolkit qtToolkit{
    [] {
        if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        setenv("QT_QUICK_BACKEND", "software", 0);
        return static_cast<bool>(qt::install());
    },
    &qt::runUntil,
    &qt::hasPreparedWebProcess,
    [](web::WebView& webView, FirstPaint& paint) {
        auto* view = qobject_cast<QWebEngineView*>(
            internal::qtPeerOf(internal::PlatformAccess::peer(webView))->widget());
        new PaintWatch(*view, paint);
    },
    [](const Page& page, FirstPaint& paint) {
        auto* window = new QWidget;
        window->resize(kPageWidth, kPageHeight);
        auto* view = new QWebEngineView(window);
        view->resize(kPageWidth, kPageHeight);
        new PaintWatch(*view, paint);
        window->show();
        Marks::shared().mark("windowShown");
        view->setHtml(QString::fromStdString(page.html),
                      QUrl(QString::fromStdString(page.baseURL.absoluteString())));
    },
};
#endif

const Toolkit& toolkitNamed(const std::string& name) {
#if defined(VELTRANE_BENCH_GTK)
    if (name == "gtk") return gtkToolkit;
#endif
#if defined(VELTRANE_BENCH_QT)
    if (name == "qt") return qtToolkit;
#endif
    throw std::runtime_error("no toolkit " + name + " in this build");
}

// --- the child: one page shown, its time to first paint printed in milliseconds ---

int child(const std::string& toolkitName, const std::string& variant) {
    console::setSink([](std::string_view) {});
    const Toolkit& toolkit = toolkitNamed(toolkitName);
    if (!toolkit.start()) throw std::runtime_error("cannot start " + toolkitName + " (no display?)");
    const Page page = hostedPage();
    // The app's window is up before its customer pays, in every variant.
    const auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, kWidth, kHeight});
    const auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    if (variant == "warm") {
        web::prepareWebProcess();
        if (!toolkit.runUntil(toolkit.hasPreparedWebProcess, kPatience))
            throw std::runtime_error("no web process was prepared");
    }
    toolkit.runUntil([] { return false; }, 300ms);

    FirstPaint paint;
    std::shared_ptr<ViewController> controller;
    const auto started = Clock::now();
    Marks::shared().start(variant);
    if (variant == "bare") {
        toolkit.bare(page, paint);
    } else {
        // What show does once the order is checked: the filled page presented over the app's window.
        controller = std::make_shared<ViewController>();
        controller->setHtml(page.html);
        if (Marks::shared().enabled()) {
            controller->webView();
            Marks::shared().mark("webViewMade");
        }
        root->present(controller, true);
        toolkit.watch(*controller->webView(), paint);
    }
    Marks::shared().mark("shown");
    if (!toolkit.runUntil([&] { return paint.painted; }, kPatience))
        throw std::runtime_error("the page was not painted");
    const double millis = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf("%.3f\n", millis);
    std::fflush(stdout);
    Marks::shared().flush();
    // The engine's processes go with this one.
    std::_Exit(0);
}

// --- the parent ---

// The engines' start-up reports go to `errors`, shown only when the child fails.
double runChild(const std::string& self, const std::string& toolkit, const std::string& variant,
                const std::filesystem::path& errors) {
    const std::string command =
        "'" + self + "' --child " + toolkit + " --variant " + variant + " 2>'" + errors.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::array<char, 64> line{};
    const bool read = std::fgets(line.data(), int(line.size()), pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || status != 0) {
        std::ifstream report(errors);
        std::cerr << report.rdbuf();
        throw std::runtime_error(command + " failed");
    }
    return std::strtod(line.data(), nullptr);
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string spread(const Summary& s, int decimals = 3) {
    return fixed(s.median, decimals) + " (IQR " + fixed(s.q1, decimals) + "-" + fixed(s.q3, decimals) +
           ", range " + fixed(s.min, decimals) + "-" + fixed(s.max, decimals) +
           ", n=" + std::to_string(s.count) + ")";
}

struct Row {
    std::string figure;
    Summary ratio;
    std::string goal;
    bool met;
};

int parent(const std::string& self, const std::vector<std::string>& toolkits, int rounds) {
    const std::vector<std::string> variants{"bare", "cold", "warm"};
    struct Key {
        std::string toolkit, variant;
        auto operator<=>(const Key&) const = default;
    };
    std::vector<Key> keys;
    for (const auto& toolkit : toolkits) {
        for (const auto& variant : variants) keys.push_back({toolkit, variant});
    }
    const auto errors =
        std::filesystem::temp_directory_path() / ("veltrane-page-bench-" + std::to_string(getpid()));
    std::map<Key, std::vector<double>> millis;
    for (const auto& key : keys) runChild(self, key.toolkit, key.variant, errors);  // warm-up: disk caches
    // A new order each round, so that no variant always follows the same one; and a pause after
    // each child, so that its engine's processes are gone before the next starts.
    std::mt19937 shuffler(25);
    for (int round = 0; round < rounds; ++round) {
        std::vector<Key> order = keys;
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const Key& key : order) {
            millis[key].push_back(runChild(self, key.toolkit, key.variant, errors));
            std::this_thread::sleep_for(500ms);
        }
    }
    std::filesystem::remove(errors);
    std::vector<Row> rows;
    for (const auto& toolkit : toolkits) {
        const std::string engine = toolkit == "gtk" ? "WebKitGTK" : "Qt WebEngine";
        const auto& bare = millis[{toolkit, "bare"}];
        const auto& cold = millis[{toolkit, "cold"}];
        const auto& warm = millis[{toolkit, "warm"}];
        std::vector<double> coldToBare, warmToCold, warmToBare;
        for (int round = 0; round < rounds; ++round) {
            coldToBare.push_back(cold[round] / bare[round]);
            warmToCold.push_back(warm[round] / cold[round]);
            warmToBare.push_back(warm[round] / bare[round]);
        }
        std::cout << "page show to first paint, " << engine << ", ms:\n"
                  << "  bare view " << spread(summarize(bare), 1) << "\n"
                  << "  SDK cold  " << spread(summarize(cold), 1) << "\n"
                  << "  SDK warm  " << spread(summarize(warm), 1) << "\n";
        const Summary cb = summarize(coldToBare), wc = summarize(warmToCold), wb = summarize(warmToBare);
        rows.push_back({"page show to first paint, " + engine + ": SDK cold / bare view", cb, "<= 1.0",
                        cb.median <= 1.0});
        rows.push_back({"page show to first paint, " + engine + ": SDK warm / SDK cold", wc, "<= 0.5",
                        wc.median <= 0.5});
        rows.push_back(
            {"page show to first paint, " + engine + ": SDK warm / bare view", wb, "context", true});
    }
    std::cout << "\n| figure | median | IQR | range | goal | met |\n|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        std::cout << "| " << row.figure << " | " << fixed(row.ratio.median, 3) << " | "
                  << fixed(row.ratio.q1, 3) << "-" << fixed(row.ratio.q3, 3) << " | "
                  << fixed(row.ratio.min, 3) << "-" << fixed(row.ratio.max, 3) << " | " << row.goal << " | "
                  << (row.goal == "context" ? "-"
                      : row.met             ? "yes"
                                            : "no")
                  << " |\n";
    }
    return 0;
}

}  // namespace
}  // namespace veltrane::bench

int main(int argc, char** argv) {
    using namespace veltrane::bench;
    CLI::App app{"Measures the payment page's show to first paint against a bare web view, side by side."};
    int rounds = 9;
    std::vector<std::string> toolkits;
#if defined(VELTRANE_BENCH_GTK)
    toolkits.push_back("gtk");
#endif
#if defined(VELTRANE_BENCH_QT)
    toolkits.push_back("qt");
#endif
    std::string childToolkit, variant;
    app.add_option("--rounds", rounds, "Rounds; each shows one page of every variant")
        ->check(CLI::Range(3, 200));
    app.add_option("--toolkit", toolkits, "The toolkits to measure: gtk, qt")
        ->check(CLI::IsMember({"gtk", "qt"}));
    auto* childOption = app.add_option("--child", childToolkit, "(internal) one page shown in this toolkit");
    app.add_option("--variant", variant)->needs(childOption)->check(CLI::IsMember({"bare", "cold", "warm"}));
    childOption->group("");
    CLI11_PARSE(app, argc, argv);
    try {
        if (!childToolkit.empty()) return child(childToolkit, variant);
        return parent(std::filesystem::read_symlink("/proc/self/exe").string(), toolkits, rounds);
    } catch (const std::exception& error) {
        std::cerr << "veltrane-page-bench: " << error.what() << "\n";
        return 1;
    }
}
