#include "platform/qt/QtBackend.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <utility>

#include "platform/kit/Presentation.h"
#include "platform/kit/Refusal.h"
#include "platform/kit/RunLoop.h"
#include "veltrane/console.h"
#include "veltrane/platform/qt.h"

namespace veltrane::internal {
namespace {

// Marks the widgets that peers own, so that a parent being deleted lets them go first.
constexpr const char* kPeerProperty = "veltranePeer";

QGridLayout* fillingLayout(QWidget& widget) {
    auto* layout = new QGridLayout(&widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// A plain view: a widget whose children lie on top of each other, each over the whole of it.
class QtViewPeer final : public ViewPeer, public QtPeer {
public:
    QtViewPeer() : widget_(new QWidget) {
        markAsPeer(*widget_);
        fillingLayout(*widget_);
    }

    ~QtViewPeer() override {
        releaseChildren(*widget_);
        deleteLater(widget_);
    }
    QtViewPeer(const QtViewPeer&) = delete;
    QtViewPeer& operator=(const QtViewPeer&) = delete;

    [[nodiscard]] QWidget* widget() const override { return widget_; }

    void addSubview(ViewPeer& child) override {
        if (QtPeer* peer = qtPeerOf(child)) placeIn(*widget_, *peer);
    }

    void removeFromSuperview() override { widget_->setParent(nullptr); }
    void setHidden(bool hidden) override { setShown(!hidden); }

    void setBackgroundColor(const std::optional<ui::Color>& color) override {
        widget_->setAutoFillBackground(color.has_value());
        if (!color) return;
        QPalette palette = widget_->palette();
        palette.setColor(QPalette::Window, QColor::fromRgbF(float(color->red), float(color->green),
                                                            float(color->blue), float(color->alpha)));
        widget_->setPalette(palette);
    }

private:
    QWidget* widget_;
};

// A window the backend made for a ui::Window, or one of the app's own that it adopted.
class QtWindowPeer : public WindowPeer {
public:
    // The window's widget; null once an adopted one is gone.
    [[nodiscard]] virtual QWidget* window() const = 0;
};

class OwnQtWindowPeer final : public QtWindowPeer {
public:
    explicit OwnQtWindowPeer(ui::Rect frame) : window_(new QWidget) {
        fillingLayout(*window_);
        window_->resize(frame.width > 0 ? int(frame.width) : defaultWindowSize().width(),
                        frame.height > 0 ? int(frame.height) : defaultWindowSize().height());
    }

    ~OwnQtWindowPeer() override {
        releaseChildren(*window_);
        deleteLater(window_);
    }
    OwnQtWindowPeer(const OwnQtWindowPeer&) = delete;
    OwnQtWindowPeer& operator=(const OwnQtWindowPeer&) = delete;

    [[nodiscard]] QWidget* window() const override { return window_; }

    void setRootView(ViewPeer* view) override {
        releaseChildren(*window_);
        if (QtPeer* peer = view ? qtPeerOf(*view) : nullptr) placeIn(*window_, *peer);
    }

    // Closing the window by hand hides it, as a window of the app does; its views stay.
    void show() override {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

private:
    QWidget* window_;
};

// The app's own window: watched, never changed but for being shown, never deleted.
class AdoptedQtWindowPeer final : public QtWindowPeer {
public:
    explicit AdoptedQtWindowPeer(QWidget& window) : window_(&window) {}

    [[nodiscard]] QWidget* window() const override { return window_.data(); }
    // The app's content stays.
    void setRootView(ViewPeer* /*view*/) override {}
    void show() override {
        if (window_ && !window_->isVisible()) window_->show();
    }

private:
    QPointer<QWidget> window_;
};

// A task for the main thread, as an event of the application's loop.
struct TaskEvent final : QEvent {
    static constexpr auto kType = QEvent::Type(QEvent::User + 1);
    explicit TaskEvent(std::function<void()> work) : QEvent(kType), task(std::move(work)) {}
    std::function<void()> task;
};

using Modals = ModalRegistry<QPointer<QWidget>>;

// The window of a presented controller. Closing it by hand dismisses the controller.
class ModalWindow final : public QWidget {
public:
    ModalWindow(QWidget* parent, const Modals& modals, Backend& backend)
        : QWidget(parent, Qt::Window), modals_(modals), backend_(backend) {}
    // Deleted with its parent, the app's own window, when the app deletes that one first: the
    // views' widgets are their peers' to delete, and the controller is dismissed from the loop.
    ~ModalWindow() override {
        releaseChildren(*this);
        if (auto controller = modals_.controllerOf(this); !controller.expired()) {
            backend_.runOnMainThread([controller = std::move(controller)] {
                if (const auto presented = controller.lock()) presented->dismiss(false);
            });
        }
    }
    ModalWindow(const ModalWindow&) = delete;
    ModalWindow& operator=(const ModalWindow&) = delete;

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        modals_.closedByHand(this);
    }

private:
    const Modals& modals_;
    Backend& backend_;
};

ui::Rect rectOf(const QRect& rect) {
    return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

class QtBackend final : public Backend {
public:
    std::unique_ptr<ViewPeer> makeView(ui::View& /*view*/) override { return std::make_unique<QtViewPeer>(); }

    std::unique_ptr<WebViewPeer> makeWebView(web::WebView& webView,
                                             const web::WebViewConfiguration& configuration) override {
        return makeQtWebView(webView, configuration);
    }

    std::unique_ptr<UserContentPeer> makeUserContent(web::UserContentController& controller) override {
        return makeQtUserContent(controller);
    }

    std::unique_ptr<WindowPeer> makeWindow(ui::Window& /*window*/, ui::Rect frame) override {
        return std::make_unique<OwnQtWindowPeer>(frame);
    }

    void present(ui::ViewController& presenter, ui::ViewController& controller, bool /*animated*/) override {
        const PresentationParent parent = presentationParent(presenter);
        QWidget* over = parentWindow(parent);
        auto* window = new ModalWindow(over, modals_, *this);
        fillingLayout(*window);
        window->setWindowModality(Qt::WindowModal);
        const QScreen* screen = over != nullptr ? over->screen() : QGuiApplication::primaryScreen();
        const ui::Rect area = screen != nullptr ? rectOf(screen->availableGeometry()) : ui::Rect{};
        const ui::Rect frame =
            placeOver(over != nullptr ? rectOf(over->geometry()) : area, parent.size, area);
        window->setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
        if (QtPeer* content = qtPeerOf(PlatformAccess::peer(*controller.view()))) placeIn(*window, *content);
        modals_.add(controller, window);
        window->show();
        window->raise();
        window->activateWindow();
        if (web::WebView* webView = firstWebView(*controller.view())) PlatformAccess::peer(*webView).focus();
    }

    void dismiss(ui::ViewController& /*presenter*/, ui::ViewController& controller,
                 bool /*animated*/) override {
        QWidget* window = modals_.remove(controller).data();
        if (window == nullptr) return;
        releaseChildren(*window);
        deleteLater(window);
    }

    // An event posted to an object of the main thread: posting is thread-safe and wakes the loop,
    // and events to one receiver are delivered in the order of posting.
    void runOnMainThread(std::function<void()> task) override {
        QCoreApplication::postEvent(&tasks_, new TaskEvent(std::move(task)));
    }

    void prepareWebProcess() override { prepareQtWebProcess(); }

    // The style hints' colour scheme where Qt has one, else a window colour darker than mid-grey.
    ToolkitLook toolkitLook() override {
        ToolkitLook look;
        look.prefersDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
        if (scheme != Qt::ColorScheme::Unknown) look.prefersDark = scheme == Qt::ColorScheme::Dark;
#endif
        look.fontFamily = QGuiApplication::font().family().toStdString();
        return look;
    }

    bool isShownModally(const ui::ViewController& controller) const {
        const auto* found = modals_.find(controller);
        if (found == nullptr || found->isNull()) return false;
        const QWidget& window = **found;
        return window.isVisible() && window.isModal() && window.parentWidget() != nullptr;
    }

private:
    [[nodiscard]] QWidget* parentWindow(const PresentationParent& parent) const {
        if (parent.presented) {
            const auto* modal = modals_.find(*parent.presented);
            return modal != nullptr ? modal->data() : nullptr;
        }
        auto* peer =
            parent.window ? dynamic_cast<QtWindowPeer*>(&PlatformAccess::peer(*parent.window)) : nullptr;
        return peer != nullptr ? peer->window() : nullptr;
    }

    // Runs the task of each TaskEvent it receives.
    class TaskReceiver final : public QObject {
    protected:
        void customEvent(QEvent* event) override {
            if (event->type() == TaskEvent::kType) runGuarded(static_cast<TaskEvent*>(event)->task, "qt");
        }
    };

    Modals modals_;
    // Made with the backend, on the thread that installs it: the main thread.
    TaskReceiver tasks_;
};

const std::shared_ptr<QtBackend>& qtBackend() {
    // One for the process: windows refer to it until the end.
    static const auto backend = std::make_shared<QtBackend>();
    return backend;
}

bool hasDisplay() {
    return std::ranges::any_of(
        std::initializer_list<const char*>{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
        [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr && *value != '\0';
        });
}

}  // namespace

bool isOnScreen(const QWidget& widget) {
    return widget.isWindow() && widget.isVisible() && !widget.testAttribute(Qt::WA_DontShowOnScreen);
}

void markAsPeer(QWidget& widget) {
    widget.setProperty(kPeerProperty, true);
}

QtPeer* qtPeerOf(ViewPeer& peer) {
    return dynamic_cast<QtPeer*>(&peer);
}

void placeIn(QWidget& parent, QtPeer& child) {
    QWidget* widget = child.widget();
    if (widget == nullptr || widget == &parent) return;
    if (auto* grid = qobject_cast<QGridLayout*>(parent.layout())) grid->addWidget(widget, 0, 0);
    widget->raise();
    widget->setVisible(child.isShown());
}

void releaseChildren(QWidget& widget) {
    for (QWidget* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property(kPeerProperty).toBool()) child->setParent(nullptr);
    }
}

void deleteLater(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace veltrane::internal

namespace veltrane::qt {

Result<> install() {
    using internal::refuse;
    QCoreApplication* existing = QCoreApplication::instance();
    if (existing && !qobject_cast<QApplication*>(existing)) {
        return refuse(ResultCode::invalidArgument,
                      "qt: the app's application is not a QApplication (make a QApplication, not a "
                      "QCoreApplication or QGuiApplication); the backend stays as it was");
    }
    if (existing && QThread::currentThread() != existing->thread()) {
        return refuse(ResultCode::invalidArgument,
                      "qt: install runs on the QApplication's thread only; the backend stays as it was");
    }
    if (!existing) {
        if (!internal::hasDisplay()) {
            return refuse(
                ResultCode::unavailable,
                "qt: no display to open windows on (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM; "
                "xvfb-run gives one); the backend stays as it was");
        }
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static char name[] = "veltrane";
        static char* argv[] = {name, nullptr};
        // Kept for the process's life: web engine pages and profiles may be released up to its end.
        [[maybe_unused]] static auto* const application = new QApplication(argc, argv);
    }
    internal::installBackend(internal::qtBackend());
    return {};
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Wakes the loop so that `done` and the deadline are looked at even when no event comes.
    QTimer ticker;
    ticker.start(10);
    return internal::runLoopUntil(done, timeout, [](auto /*wakeBy*/) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // What was deleted later goes now, as it would in the app's own loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

std::shared_ptr<ui::Window> adoptWindow(QWidget& window) {
    return internal::PlatformAccess::adoptWindow(
        std::make_unique<internal::AdoptedQtWindowPeer>(*window.window()));
}

std::size_t visibleWindowCount() {
    std::size_t count = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (internal::isOnScreen(*widget)) ++count;
    }
    return count;
}

bool isShownModally(const ui::ViewController& controller) {
    return internal::qtBackend()->isShownModally(controller);
}

const ui::Toolkit& toolkit() {
    static constexpr ui::Toolkit kQt{"qt",
                                     "Qt WebEngine",
                                     &install,
                                     &runUntil,
                                     &visibleWindowCount,
                                     &isShownModally,
                                     &hasPreparedWebProcess,
                                     &writeSnapshot};
    return kQt;
}

}  // namespace veltrane::qt
