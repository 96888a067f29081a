#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPixmap>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kit/PageBridge.h"
#include "platform/kit/PreparedWebView.h"
#include "platform/kit/Presentation.h"
#include "platform/kit/Refusal.h"
#include "platform/kit/RunLoop.h"
#include "platform/qt/QtBackend.h"
#include "platform/qt/QtScriptBridge.h"
#include "veltrane/console.h"
#include "veltrane/platform/qt.h"

namespace veltrane::internal {

void ScriptBridge::post(const QString& name, bool isText, const QString& body, bool isMainFrame,
                        const QString& origin) {
    const auto controller = controller_.lock();
    if (!controller) return;
    const std::string text = body.toStdString();
    const auto originURL = web::URL::fromString(origin.toStdString());
    const web::ScriptMessage message{
        name.toStdString(),
        isText ? web::ScriptValue::fromText(text) : web::ScriptValue::notText(text),
        {isMainFrame, originURL ? web::SecurityOrigin::of(*originURL) : web::SecurityOrigin{}}};
    PlatformAccess::receive(*controller, message);
}

namespace {

// The key of the value an evaluation yields when its script raised an error.
constexpr const char* kErrorKey = "veltrane-script-error";
// Qt WebEngine loads a page given as text through a data: address, which it caps at 2 MB.
constexpr qsizetype kLargestHtml = qsizetype(2) * 1024 * 1024;

QString jsonText(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The transport of the kit's bridge script, in a world of its own in every frame, started once the
// frame's document has loaded. In the main frame it alone has the channel: it says which document
// is shown, then forwards the messages in order. A frame's world hands its messages to it through
// the frame's own message event, whose origin the browser gives and the frame cannot forge; an
// event a script made (not trusted) is not one. A frame's world keeps its messages until the main
// frame's world, which may start after it, says it is there (it tells every frame when it starts,
// and a frame that starts later when it asks).
constexpr std::string_view kBridgeTransport = R"js((() => {
  "use strict";
  const frameMessage = "veltrane-frame-message";
  const frameAsks = "veltrane-frame-asks";
  const topReady = "veltrane-top-ready";
  if (window.top !== window) {
    const top = window.top;
    let ready = false;
    const waiting = [];
    const forward = (message) => top.postMessage({[frameMessage]: JSON.stringify(message)}, "*");
    window.addEventListener("message", (event) => {
      const data = event.data;
      if (ready || !event.isTrusted || event.source !== top || !data || typeof data !== "object" ||
          !(topReady in data)) return;
      event.stopImmediatePropagation();
      ready = true;
      for (const message of waiting.splice(0)) forward(message);
    }, true);
    top.postMessage({[frameAsks]: true}, "*");
    return {deliver(message) { if (ready) forward(message); else waiting.push(message); }};
  }
  let bridge = null;
  const waiting = [];
  const send = (method, ...values) => {
    if (bridge) bridge[method](...values); else waiting.push([method, values]);
  };
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.veltraneBridge;
    for (const [method, values] of waiting.splice(0)) bridge[method](...values);
  });
  send("shown", location.href);
  const tellFrames = (frames) => {
    for (let i = 0; i < frames.length; i++) {
      frames[i].postMessage({[topReady]: true}, "*");
      tellFrames(frames[i].frames);
    }
  };
  return {
    deliver(message, isMainFrame, origin) { send("post", ...message, isMainFrame, origin); },
    start(read) {
      window.addEventListener("message", (event) => {
        const data = event.data;
        if (!event.isTrusted || event.source === window || !data || typeof data !== "object") return;
        if (frameAsks in data) {
          event.stopImmediatePropagation();
          if (event.source) event.source.postMessage({[topReady]: true}, "*");
          return;
        }
        if (!(frameMessage in data)) return;
        event.stopImmediatePropagation();
        const message = read(data[frameMessage]);
        if (message) send("post", ...message, false, event.origin);
      }, true);
      tellFrames(window.frames);
    },
  };
})())js";

// Qt's web channel client, then the bridge: made once, for every page.
const QString& bridgeScript() {
    static const QString script = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            console::print("qt: Qt's qwebchannel.js is missing; pages cannot post messages");
            return QString();
        }
        return QString::fromUtf8(file.readAll()) +
               QString::fromStdString(bridgeWorldScript(kBridgeTransport));
    }();
    return script;
}

// Scripts that run before any of the page's own (the page's world), or once the document has loaded
// (or half a second after its DOM was ready, whichever is first: the bridge's world, whose start
// would otherwise delay the page's first paint).
QWebEngineScript userScript(const QString& name, const QString& source, quint32 world,
                            QWebEngineScript::InjectionPoint injectionPoint) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(injectionPoint);
    script.setWorldId(world);
    script.setRunsOnSubFrames(true);
    return script;
}

web::ScriptValue scriptValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return web::ScriptValue::notText("undefined");
    if (value.typeId() == QMetaType::QString)
        return web::ScriptValue::fromText(value.toString().toStdString());
    return web::ScriptValue::notText(jsonText(QJsonValue::fromVariant(value)).toStdString());
}

// The page of one web view: it goes only where the navigation policy allows, opens no window, and
// its console stays in the page (it may show addresses that carry tokens).
class QtPage final : public QWebEnginePage {
public:
    explicit QtPage(QWebEngineProfile* profile) : QWebEnginePage(profile) {
        QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                         [](QWebEngineNewWindowRequest& request) {
                             PlatformAccess::refuseNewWindow(
                                 request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
                         });
    }

    // The next navigation of the main frame is the page of loadHTMLString, whatever its address.
    void expectOwnLoad() { ownLoad_ = true; }

    // Whether `info` is of a main-frame navigation the policy refused: the engine reports its start
    // and its abort, which for the app's delegate never happened.
    bool isRefused(const QWebEngineLoadingInfo& info) {
        if (!refused_ || info.url() != *refused_) return false;
        if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) refused_.reset();
        return true;
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType /*type*/, bool isMainFrame) override {
        if (isMainFrame && std::exchange(ownLoad_, false)) return true;
        if (PlatformAccess::allowsNavigation(url.toString(QUrl::FullyEncoded).toStdString())) return true;
        if (isMainFrame) refused_ = url;
        return false;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel /*level*/, const QString& /*message*/,
                                  int /*line*/, const QString& /*source*/) override {}
    // Refused: newWindowRequested has said so.
    QWebEnginePage* createWindow(WebWindowType /*type*/) override { return nullptr; }

private:
    bool ownLoad_ = false;
    std::optional<QUrl> refused_;
};

// What a web view is made of: an off-the-record profile of its own (nothing of it is written to
// disk, and nothing is shared with any other), its page and the view.
struct WebViewParts {
    QWebEngineProfile* profile = nullptr;
    QtPage* page = nullptr;
    QWebEngineView* view = nullptr;

    static WebViewParts make() {
        WebViewParts parts;
        parts.profile = new QWebEngineProfile;
        parts.page = new QtPage(parts.profile);
        parts.view = new QWebEngineView;
        markAsPeer(*parts.view);
        parts.view->setPage(parts.page);
        return parts;
    }

    // The view, then the page, then its profile, in the order of their deferred deletions: this may
    // run inside one of the page's own signals.
    void deleteLater() const {
        internal::deleteLater(view);
        page->deleteLater();
        profile->deleteLater();
    }
};

// The parts that prepareWebProcess makes ahead of the next web view (the first in the process also
// starts the engine itself). Until taken, the view is shown off screen at the size the page will be
// presented at: the engine then has its frames going before the page comes, which a view first
// shown with its page spends most of its first paint on.
struct PreparedParts {
    WebViewParts parts;
    QWidget* holder = nullptr;
    QMetaObject::Connection finished;
    QMetaObject::Connection terminated;
};

class QtPreparedWebView final : public PreparedWebView<PreparedParts> {
public:
    QtPreparedWebView() {
        later_.setSingleShot(true);
        QObject::connect(&later_, &QTimer::timeout,
                         [this] { runGuarded(std::exchange(task_, nullptr), "qt"); });
    }

protected:
    PreparedParts start() override {
        PreparedParts prepared;
        prepared.parts = WebViewParts::make();
        QWebEnginePage* page = prepared.parts.page;
        prepared.finished =
            QObject::connect(page, &QWebEnginePage::loadFinished, page, [this](bool /*ok*/) { loaded(); });
        // A render process that died is of no use; the next web view starts its own.
        prepared.terminated =
            QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page, [this] { terminated(); });
        prepared.holder = new QWidget;
        prepared.holder->setAttribute(Qt::WA_DontShowOnScreen);
        const ui::Size size = keyWindowPresentationSize();
        prepared.holder->resize(int(size.width), int(size.height));
        prepared.parts.view->setParent(prepared.holder);
        prepared.parts.view->resize(prepared.holder->size());
        prepared.holder->show();
        page->setUrl(QUrl(QStringLiteral("about:blank")));
        return prepared;
    }

    // Out of the holder, hidden, as a new view is; the holder goes with its last view.
    void handOver(PreparedParts& prepared) override {
        QObject::disconnect(prepared.finished);
        QObject::disconnect(prepared.terminated);
        prepared.parts.view->setParent(nullptr);
        prepared.holder->deleteLater();
    }

    void discard(PreparedParts prepared) override {
        QObject::disconnect(prepared.finished);
        QObject::disconnect(prepared.terminated);
        prepared.parts.deleteLater();
        prepared.holder->deleteLater();
    }

    // The one task the kit asks for (making the next one), once however often it is asked.
    void later(std::function<void()> task) override {
        task_ = std::move(task);
        later_.start(0);
    }

private:
    QTimer later_;
    std::function<void()> task_;
};

QtPreparedWebView& preparedWebView() {
    // Kept for the process's life, as the application is.
    static auto* const prepared = new QtPreparedWebView;
    return *prepared;
}

class QtWebViewPeer;

// The web views of a user content controller and the controller may go in either order (a web
// view's configuration goes before its peer): whichever goes first unlinks itself from the other.
class QtUserContentPeer final : public UserContentPeer {
public:
    explicit QtUserContentPeer(web::UserContentController& controller) : controller_(controller) {}
    ~QtUserContentPeer() override;
    QtUserContentPeer(const QtUserContentPeer&) = delete;
    QtUserContentPeer& operator=(const QtUserContentPeer&) = delete;

    void addScriptMessageHandler(const std::string& name) override;

    [[nodiscard]] const std::set<std::string>& names() const { return names_; }
    [[nodiscard]] web::UserContentController& controller() const { return controller_; }
    void attach(QtWebViewPeer* peer) { peers_.push_back(peer); }
    void detach(QtWebViewPeer* peer) { std::erase(peers_, peer); }

private:
    web::UserContentController& controller_;
    std::set<std::string> names_;
    std::vector<QtWebViewPeer*> peers_;
};

class QtWebViewPeer final : public WebViewPeer, public QtPeer {
public:
    // A prepared page has shown an empty document: its history forgets it once the next one is shown.
    QtWebViewPeer(web::WebView& webView, QtUserContentPeer* userContent, WebViewParts parts, bool prepared)
        : webView_(webView),
          userContent_(userContent),
          parts_(parts),
          page_(parts.page),
          view_(parts.view),
          channel_(new QWebChannel(page_)),
          forgetsEmptyDocument_(prepared) {
        // A failed load leaves the page that was shown, as in WebKit, not an error page.
        page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        // As in WebKit, a page with a file: base address (the SDK's) may have frames of the network;
        // where they may come from is the navigation policy's to say.
        page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
        if (userContent_) {
            // A child of the page: it goes with it.
            bridge_ = new ScriptBridge(
                userContent_->controller().weak_from_this(),
                [this](const QString& address) { documentShown(address); }, page_);
            channel_->registerObject(QStringLiteral("veltraneBridge"), bridge_);
            page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
            page_->scripts().insert(userScript(QStringLiteral("veltrane-bridge"), bridgeScript(),
                                               QWebEngineScript::ApplicationWorld,
                                               QWebEngineScript::Deferred));
            userContent_->attach(this);
            updateHandlers();
        }
        loading_ = QObject::connect(page_, &QWebEnginePage::loadingChanged, page_,
                                    [this](const QWebEngineLoadingInfo& info) { onLoadingChanged(info); });
        terminated_ = QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                                       [this] { PlatformAccess::webContentProcessDidTerminate(webView_); });
    }

    ~QtWebViewPeer() override {
        if (userContent_) userContent_->detach(this);
        QObject::disconnect(loading_);
        QObject::disconnect(terminated_);
        if (bridge_) bridge_->detach();
        parts_.deleteLater();
        preparedWebView().webViewGone();
    }
    QtWebViewPeer(const QtWebViewPeer&) = delete;
    QtWebViewPeer& operator=(const QtWebViewPeer&) = delete;

    [[nodiscard]] QWidget* widget() const override { return view_; }

    void addSubview(ViewPeer& /*child*/) override { console::print("qt: a web view shows no subviews"); }
    void removeFromSuperview() override { view_->setParent(nullptr); }
    void setHidden(bool hidden) override { setShown(!hidden); }

    void setBackgroundColor(const std::optional<ui::Color>& color) override {
        const ui::Color chosen = color.value_or(ui::Color::white());
        page_->setBackgroundColor(QColor::fromRgbF(float(chosen.red), float(chosen.green), float(chosen.blue),
                                                   float(chosen.alpha)));
    }

    void loadHTMLString(const std::string& html, const std::optional<web::URL>& baseURL) override {
        if (qsizetype(html.size()) > kLargestHtml) {
            console::print("qt: a page given as text is larger than Qt WebEngine loads (2 MB); not loaded");
            PlatformAccess::didStartProvisionalNavigation(webView_);
            PlatformAccess::didFailProvisionalNavigation(webView_, {"the page is larger than 2 MB"});
            return;
        }
        const QUrl base = baseURL ? QUrl(QString::fromStdString(baseURL->absoluteString())) : QUrl();
        ownAddress_ = base.isEmpty() ? std::nullopt : std::optional(base);
        expectingOwn_ = true;
        page_->expectOwnLoad();
        page_->setHtml(QString::fromUtf8(html.data(), qsizetype(html.size())), base);
    }

    void loadRequest(const web::URL& url) override {
        page_->load(QUrl(QString::fromStdString(url.absoluteString())));
    }

    // The script runs in a try statement: its value is that of its last statement, and an error it
    // raises comes back as an object of one key that no page's value is mistaken for. (So a const,
    // let or class at its top level is the try block's own, gone once it has run.)
    void evaluateJavaScript(const std::string& script,
                            web::WebView::EvaluationCompletion completion) override {
        const QString wrapped = QStringLiteral("try {\n%1\n} catch (error) { ({\"%2\": String(error)}); }")
                                    .arg(QString::fromStdString(script), QString::fromLatin1(kErrorKey));
        page_->runJavaScript(
            wrapped, QWebEngineScript::MainWorld,
            [alive = std::weak_ptr<bool>(alive_), webView = &webView_,
             completion = std::move(completion)](const QVariant& result) {
                if (alive.expired() || !completion) return;
                std::optional<web::ScriptValue> value;
                std::optional<web::Error> error;
                const QVariantMap map = result.toMap();
                if (result.typeId() == QMetaType::QVariantMap && map.size() == 1 &&
                    map.contains(QString::fromLatin1(kErrorKey))) {
                    error = web::Error{map.value(QString::fromLatin1(kErrorKey)).toString().toStdString()};
                } else {
                    value = scriptValue(result);
                }
                const auto keep = PlatformAccess::keepAlive(*webView);
                completion(std::move(value), std::move(error));
            });
    }

    [[nodiscard]] std::optional<web::URL> url() const override {
        const QUrl address = page_->url();
        // A page given as text without a base address is shown at a data: address: it has none.
        if (address.isEmpty() || address.scheme() == QStringLiteral("data")) return std::nullopt;
        return web::URL::fromString(address.toString(QUrl::FullyEncoded).toStdString());
    }

    [[nodiscard]] bool canGoBack() const override { return page_->history()->canGoBack(); }
    void goBack() override { page_->triggerAction(QWebEnginePage::Back); }
    [[nodiscard]] bool canGoForward() const override { return page_->history()->canGoForward(); }
    void goForward() override { page_->triggerAction(QWebEnginePage::Forward); }
    void focus() override { view_->setFocus(Qt::OtherFocusReason); }

    // The handler objects of the names registered so far, for the documents made from now on.
    void updateHandlers() {
        QWebEngineScriptCollection& scripts = page_->scripts();
        for (const QWebEngineScript& old : scripts.find(QStringLiteral("veltrane-handlers")))
            scripts.remove(old);
        scripts.insert(userScript(QStringLiteral("veltrane-handlers"),
                                  QString::fromStdString(pageWorldScript(userContent_->names())),
                                  QWebEngineScript::MainWorld, QWebEngineScript::DocumentCreation));
    }

    [[nodiscard]] QWebEngineView* view() const { return view_; }
    [[nodiscard]] QWebEnginePage* page() const { return page_; }
    void forgetUserContent() { userContent_ = nullptr; }

private:
    // The page of loadHTMLString is the first document shown after it at its base address (at a data:
    // one without a base); the policy lets no other document reach a file: or data: address. The
    // engine writes the address in its own form: "file:////x" as "file:///x".
    void documentShown(const QString& address) {
        const bool own =
            expectingOwn_ && (ownAddress_ ? QUrl(address).matches(*ownAddress_, QUrl::NormalizePathSegments)
                                          : address.startsWith(QStringLiteral("data:")));
        if (own) expectingOwn_ = false;
        if (std::exchange(forgetsEmptyDocument_, false)) page_->history()->clear();
        PlatformAccess::didCommitNavigation(webView_, own);
    }

    void onLoadingChanged(const QWebEngineLoadingInfo& info) {
        if (page_->isRefused(info)) return;
        switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus:
                PlatformAccess::didStartProvisionalNavigation(webView_);
                break;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
                PlatformAccess::didFinish(webView_);
                break;
            case QWebEngineLoadingInfo::LoadStoppedStatus:
                PlatformAccess::didFailProvisionalNavigation(webView_, {"the load was stopped"});
                break;
            case QWebEngineLoadingInfo::LoadFailedStatus: {
                std::string description = info.errorString().toStdString();
                if (description.empty())
                    description = "the load failed (error " + std::to_string(info.errorCode()) + ")";
                PlatformAccess::didFailProvisionalNavigation(webView_, {description});
                break;
            }
        }
    }

    web::WebView& webView_;
    QtUserContentPeer* userContent_;
    WebViewParts parts_;
    QtPage* page_;
    QWebEngineView* view_;
    QWebChannel* channel_;
    ScriptBridge* bridge_ = nullptr;
    QMetaObject::Connection loading_;
    QMetaObject::Connection terminated_;
    bool expectingOwn_ = false;
    std::optional<QUrl> ownAddress_;
    bool forgetsEmptyDocument_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

QtUserContentPeer::~QtUserContentPeer() {
    for (QtWebViewPeer* peer : peers_) peer->forgetUserContent();
}

void QtUserContentPeer::addScriptMessageHandler(const std::string& name) {
    names_.insert(name);
    for (QtWebViewPeer* peer : peers_) peer->updateHandlers();
}

}  // namespace

std::unique_ptr<UserContentPeer> makeQtUserContent(web::UserContentController& controller) {
    return std::make_unique<QtUserContentPeer>(controller);
}

std::unique_ptr<WebViewPeer> makeQtWebView(web::WebView& webView,
                                           const web::WebViewConfiguration& configuration) {
    auto* userContent =
        dynamic_cast<QtUserContentPeer*>(&PlatformAccess::peer(*configuration.userContentController));
    if (!userContent) {
        console::print(
            "qt: the web view's user content controller was made before the qt backend was installed;",
            "its handlers hear nothing from this web view");
    }
    if (auto prepared = preparedWebView().take())
        return std::make_unique<QtWebViewPeer>(webView, userContent, prepared->parts, true);
    return std::make_unique<QtWebViewPeer>(webView, userContent, WebViewParts::make(), false);
}

void prepareQtWebProcess() {
    preparedWebView().want();
}

}  // namespace veltrane::internal

namespace veltrane::qt {

bool hasPreparedWebProcess() {
    return internal::preparedWebView().isReady();
}

Result<> writeSnapshot(web::WebView& webView, const std::filesystem::path& file,
                       std::chrono::milliseconds timeout) {
    using internal::refuse;
    auto* peer = dynamic_cast<internal::QtWebViewPeer*>(&internal::PlatformAccess::peer(webView));
    if (!peer) {
        return refuse(ResultCode::invalidArgument,
                      "qt: no snapshot of a web view that the qt backend did not make (install it first)");
    }
    if (!peer->view()->isVisible()) {
        return refuse(ResultCode::invalidArgument,
                      "qt: no snapshot of a web view that is not on screen (show its window first)");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    };
    // Asked in the bridge's world, so that the page's own globals stay as they are.
    const auto ask = [&](const QString& script) {
        const auto answer = std::make_shared<std::optional<bool>>();
        peer->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                                    [answer](const QVariant& value) { *answer = value.toBool(); });
        runUntil([&] { return answer->has_value(); }, remaining());
        return answer->value_or(false);
    };
    // Two animation frames after this call, the page has drawn what it shows now.
    ask(
        QStringLiteral("globalThis.veltraneDrawn = false; requestAnimationFrame(() => "
                       "requestAnimationFrame(() => { globalThis.veltraneDrawn = true; })); true"));
    bool drawn = false;
    while (!(drawn = ask(QStringLiteral("globalThis.veltraneDrawn === true"))) && remaining().count() > 0) {
        runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    // The frame then reaches the widget; a picture of one colour only is one taken before it did.
    const auto isBlank = [](const QImage& picture) {
        const QImage pixels = picture.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < pixels.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
            for (int x = 0; x < pixels.width(); ++x) {
                if (line[x] != *reinterpret_cast<const QRgb*>(pixels.constScanLine(0))) return false;
            }
        }
        return true;
    };
    QImage image = peer->view()->grab().toImage();
    while (drawn && isBlank(image) && remaining().count() > 0) {
        runUntil([] { return false; }, std::chrono::milliseconds(20));
        image = peer->view()->grab().toImage();
    }
    if (!drawn || image.isNull())
        return refuse(ResultCode::failed, "qt: no snapshot: the page drew no frame in time");
    if (!image.save(QString::fromStdString(file.string()), "PNG"))
        return refuse(ResultCode::failed, "qt: no snapshot: cannot write " + file.string());
    return {};
}

}  // namespace veltrane::qt
