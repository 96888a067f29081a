#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/GtkBackend.h"
#include "platform/kit/PageBridge.h"
#include "platform/kit/PreparedWebView.h"
#include "platform/kit/Refusal.h"
#include "veltrane/console.h"
#include "veltrane/platform/gtk.h"

namespace veltrane::internal {
namespace {

web::ScriptValue scriptValue(JSCValue* value) {
    if (jsc_value_is_string(value) != FALSE) {
        // As bytes, so that a NUL inside the text does not cut it short.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        auto text = web::ScriptValue::fromText(std::string(data ? data : "", size));
        g_bytes_unref(bytes);
        return text;
    }
    // The JSON form, "undefined" for a value that has none, as the bridge script describes one:
    // never the page's source text.
    char* description = jsc_value_is_undefined(value) != FALSE ? nullptr : jsc_value_to_json(value, 0);
    auto other = web::ScriptValue::notText(description ? description : "undefined");
    g_free(description);
    return other;
}

web::Error errorFrom(const GError* error) {
    return {error ? error->message : "unknown error"};
}

// Page messages reach us through a script world of our own (the kit's bridge script): its
// listener in each frame posts each message, with what the page cannot forge (whether the frame is
// the main one, the document's origin), to the one handler registered in our world, which no page
// script can reach.
constexpr const char* kWorld = "veltrane";
constexpr const char* kBridgeHandler = "veltraneBridge";
constexpr std::string_view kBridgeTransport = R"js({
  deliver(message, isMainFrame, origin) {
    window.webkit.messageHandlers.veltraneBridge.postMessage({
      name: message[0], text: message[1], body: message[2], mainFrame: isMainFrame, origin: origin});
  },
})js";

// Added to `manager`, which holds it; the reference returned is the caller's.
WebKitUserScript* addUserScript(WebKitUserContentManager* manager, const std::string& source,
                                const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    return script;
}

// A serialized origin ("https://host:port", or "null" for an opaque one) as the engine reads it.
web::SecurityOrigin originFrom(const std::string& serialized) {
    if (serialized.empty() || serialized == "null") return {};
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(serialized.c_str());
    if (!origin) return {};
    const char* protocol = webkit_security_origin_get_protocol(origin);
    const char* host = webkit_security_origin_get_host(origin);
    web::SecurityOrigin read{protocol ? protocol : "", host ? host : "",
                             int(webkit_security_origin_get_port(origin))};
    webkit_security_origin_unref(origin);
    return read;
}

// The property `name` of `object`, released at the end of the scope.
struct Property {
    explicit Property(JSCValue* object, const char* name)
        : value(jsc_value_object_get_property(object, name)) {}
    ~Property() {
        if (value) g_object_unref(value);
    }
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    [[nodiscard]] bool isTrue() const {
        return value != nullptr && jsc_value_is_boolean(value) != FALSE &&
               jsc_value_to_boolean(value) != FALSE;
    }
    // The text of a string (NULs and all); empty for anything else.
    [[nodiscard]] std::string text() const {
        if (value == nullptr || jsc_value_is_string(value) == FALSE) return {};
        return scriptValue(value).description();
    }

    JSCValue* value;
};

class GtkUserContentPeer final : public UserContentPeer {
public:
    explicit GtkUserContentPeer(web::UserContentController& controller)
        : controller_(controller), manager_(webkit_user_content_manager_new()) {}

    ~GtkUserContentPeer() override {
        disconnect();
        g_object_unref(manager_);
    }
    GtkUserContentPeer(const GtkUserContentPeer&) = delete;
    GtkUserContentPeer& operator=(const GtkUserContentPeer&) = delete;

    void addScriptMessageHandler(const std::string& name) override {
        names_.insert(name);
        installScripts();
    }

    // The manager of the next web view made with it; the first web view may bring its own, made
    // with a prepared one, which then takes every handler registered so far.
    WebKitUserContentManager* managerFor(WebKitUserContentManager* prepared) {
        if (prepared && !used_) {
            disconnect();
            g_object_unref(manager_);
            manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(prepared));
            if (!names_.empty()) installScripts();
        }
        used_ = true;
        return manager_;
    }

    // Whether a web view may bring its own manager: none has been made with this one yet.
    [[nodiscard]] bool takesPreparedManager() const { return !used_; }

private:
    static void onMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                          gpointer data) {
        auto* peer = static_cast<GtkUserContentPeer*>(data);
        JSCValue* posted = webkit_javascript_result_get_js_value(result);
        if (jsc_value_is_object(posted) == FALSE) return;
        const Property name(posted, "name");
        const Property text(posted, "text");
        const Property body(posted, "body");
        const Property mainFrame(posted, "mainFrame");
        const Property origin(posted, "origin");
        web::ScriptMessage message{
            name.text(),
            text.isTrue() ? web::ScriptValue::fromText(body.text()) : web::ScriptValue::notText(body.text()),
            {mainFrame.isTrue(), originFrom(origin.text())},
        };
        PlatformAccess::receive(peer->controller_, message);
    }

    // The bridge's world once per manager; the page's handler objects again with every name, for the
    // documents made from now on.
    void installScripts() {
        if (bridge_ == 0) {
            // Connected before registering, so that no message comes unheard.
            bridge_ = g_signal_connect(manager_,
                                       (std::string("script-message-received::") + kBridgeHandler).c_str(),
                                       G_CALLBACK(onMessage), this);
            webkit_user_content_manager_register_script_message_handler_in_world(manager_, kBridgeHandler,
                                                                                 kWorld);
            webkit_user_script_unref(addUserScript(manager_, bridgeWorldScript(kBridgeTransport), kWorld));
        }
        if (handlers_) {
            webkit_user_content_manager_remove_script(manager_, handlers_);
            webkit_user_script_unref(handlers_);
        }
        handlers_ = addUserScript(manager_, pageWorldScript(names_), nullptr);
    }

    void disconnect() {
        if (bridge_ != 0) g_signal_handler_disconnect(manager_, std::exchange(bridge_, 0));
        if (handlers_) webkit_user_script_unref(std::exchange(handlers_, nullptr));
    }

    web::UserContentController& controller_;
    WebKitUserContentManager* manager_;
    std::set<std::string> names_;
    gulong bridge_ = 0;
    WebKitUserScript* handlers_ = nullptr;
    bool used_ = false;
};

// A web view of its own session: nothing of it is written to disk, and nothing is shared with the
// app's own browsing or with any other web view.
GtkWidget* newWebViewWidget(WebKitUserContentManager* manager) {
    return GTK_WIDGET(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "is-ephemeral", TRUE, nullptr)));
}

// The web view that prepareWebProcess makes ahead of the next one, with its own manager.
struct PreparedParts {
    GtkWidget* widget = nullptr;
    WebKitUserContentManager* manager = nullptr;
};

class GtkPreparedWebView final : public PreparedWebView<PreparedParts> {
protected:
    PreparedParts start() override {
        PreparedParts parts{nullptr, webkit_user_content_manager_new()};
        parts.widget = newWebViewWidget(parts.manager);
        g_signal_connect(parts.widget, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect(parts.widget, "web-process-terminated", G_CALLBACK(onTerminated), this);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(parts.widget), "about:blank");
        return parts;
    }

    void handOver(PreparedParts& parts) override { g_signal_handlers_disconnect_by_data(parts.widget, this); }

    void discard(PreparedParts parts) override {
        g_signal_handlers_disconnect_by_data(parts.widget, this);
        g_object_unref(parts.manager);
        // Released from the main loop, as a web view's widget is.
        g_idle_add(
            [](gpointer widget) {
                g_object_unref(widget);
                return gboolean(G_SOURCE_REMOVE);
            },
            parts.widget);
    }

    void later(std::function<void()> task) override {
        runFromMainLoop(std::move(task), G_PRIORITY_DEFAULT_IDLE);
    }

private:
    static void onLoadChanged(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkPreparedWebView*>(data)->loaded();
    }

    static void onTerminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                             gpointer data) {
        static_cast<GtkPreparedWebView*>(data)->terminated();
    }
};

GtkPreparedWebView& preparedWebView() {
    // Kept for the process's life, as the backend is.
    static auto* const prepared = new GtkPreparedWebView;
    return *prepared;
}

class GtkWebViewPeer final : public WebViewPeer, public GtkPeer {
public:
    // Takes the reference the caller holds on `widget`, a WebKitWebView.
    GtkWebViewPeer(web::WebView& webView, GtkWidget* widget)
        : webView_(webView), widget_(widget), cancellable_(g_cancellable_new()) {
        g_signal_connect(widget_, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect(widget_, "load-failed", G_CALLBACK(onLoadFailed), this);
        g_signal_connect(widget_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(widget_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
        gtk_widget_show(widget_);
    }

    ~GtkWebViewPeer() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        g_signal_handlers_disconnect_by_data(widget_, this);
        removeFromParent(widget_);
        preparedWebView().webViewGone();
        // Released from the main loop: this may run inside one of the engine's own callbacks.
        g_idle_add(
            [](gpointer widget) {
                g_object_unref(widget);
                return gboolean(G_SOURCE_REMOVE);
            },
            widget_);
    }

    [[nodiscard]] GtkWidget* widget() const override { return widget_; }

    void addSubview(ViewPeer& /*child*/) override { console::print("gtk: a web view shows no subviews"); }
    void removeFromSuperview() override { removeFromParent(widget_); }
    void setHidden(bool hidden) override { gtk_widget_set_visible(widget_, static_cast<gboolean>(!hidden)); }

    void setBackgroundColor(const std::optional<ui::Color>& color) override {
        const ui::Color chosen = color.value_or(ui::Color::white());
        const GdkRGBA rgba{chosen.red, chosen.green, chosen.blue, chosen.alpha};
        webkit_web_view_set_background_color(view(), &rgba);
    }

    void loadHTMLString(const std::string& html, const std::optional<web::URL>& baseURL) override {
        // By length: a NUL in the text must not end the page there.
        GBytes* bytes = g_bytes_new(html.data(), html.size());
        ownLoad_ = OwnLoad::awaitingDecision;
        webkit_web_view_load_bytes(view(), bytes, "text/html", "UTF-8",
                                   baseURL ? baseURL->absoluteString().c_str() : nullptr);
        g_bytes_unref(bytes);
    }

    void loadRequest(const web::URL& url) override {
        ownLoad_ = OwnLoad::none;
        webkit_web_view_load_uri(view(), url.absoluteString().c_str());
    }

    void evaluateJavaScript(const std::string& script,
                            web::WebView::EvaluationCompletion completion) override {
        auto* evaluation = new Evaluation{alive_, &webView_, std::move(completion)};
        webkit_web_view_evaluate_javascript(view(), script.data(), gssize(script.size()), nullptr, nullptr,
                                            cancellable_, onEvaluated, evaluation);
    }

    [[nodiscard]] std::optional<web::URL> url() const override {
        const char* uri = webkit_web_view_get_uri(view());
        return uri ? web::URL::fromString(uri) : std::nullopt;
    }

    [[nodiscard]] bool canGoBack() const override { return webkit_web_view_can_go_back(view()) != FALSE; }
    void goBack() override { webkit_web_view_go_back(view()); }
    [[nodiscard]] bool canGoForward() const override {
        return webkit_web_view_can_go_forward(view()) != FALSE;
    }
    void goForward() override { webkit_web_view_go_forward(view()); }
    void focus() override { gtk_widget_grab_focus(widget_); }

    [[nodiscard]] WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget_); }

private:
    struct Evaluation {
        // Expired once the peer is gone; the completion is then dropped.
        std::weak_ptr<bool> alive;
        web::WebView* webView;
        web::WebView::EvaluationCompletion completion;
    };

    // The page of loadHTMLString is the one navigation of another scheme than the policy's: its
    // first decision is let through, and its commit at the address decided marks it as the loaded
    // page. A fresh web view has no other frame that could ask first.
    enum class OwnLoad { none, awaitingDecision, awaitingCommit };

    static gboolean onDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto* peer = static_cast<GtkWebViewPeer*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string address = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            PlatformAccess::refuseNewWindow(address);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (peer->ownLoad_ == OwnLoad::awaitingDecision &&
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
            peer->ownLoad_ = OwnLoad::awaitingCommit;
            peer->ownAddress_ = address;
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (PlatformAccess::allowsNavigation(address)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onWebProcessTerminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                                       gpointer data) {
        PlatformAccess::webContentProcessDidTerminate(static_cast<GtkWebViewPeer*>(data)->webView_);
    }

    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* peer = static_cast<GtkWebViewPeer*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            peer->failed_ = false;
            PlatformAccess::didStartProvisionalNavigation(peer->webView_);
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(view);
            const bool loadedPage =
                peer->ownLoad_ == OwnLoad::awaitingCommit && uri != nullptr && peer->ownAddress_ == uri;
            peer->ownLoad_ = OwnLoad::none;
            PlatformAccess::didCommitNavigation(peer->webView_, loadedPage);
        } else if (event == WEBKIT_LOAD_FINISHED && !peer->failed_) {
            PlatformAccess::didFinish(peer->webView_);
        }
    }

    // A failure before the page came is the delegate's; one after it is not reported. Either way
    // the navigation does not finish, and no error page replaces the one shown.
    static gboolean onLoadFailed(WebKitWebView* /*view*/, WebKitLoadEvent event, gchar* /*uri*/,
                                 GError* error, gpointer data) {
        auto* peer = static_cast<GtkWebViewPeer*>(data);
        peer->failed_ = true;
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            PlatformAccess::didFailProvisionalNavigation(peer->webView_, errorFrom(error));
        }
        return TRUE;
    }

    static void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<web::ScriptValue> answer;
        std::optional<web::Error> failure;
        if (value) {
            answer = scriptValue(value);
            g_object_unref(value);
        } else {
            failure = errorFrom(error);
            g_clear_error(&error);
        }
        if (evaluation->alive.expired() || !evaluation->completion) return;
        const auto keep = PlatformAccess::keepAlive(*evaluation->webView);
        evaluation->completion(std::move(answer), std::move(failure));
    }

    web::WebView& webView_;
    GtkWidget* widget_;
    GCancellable* cancellable_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool failed_ = false;
    OwnLoad ownLoad_ = OwnLoad::none;
    std::string ownAddress_;
};

}  // namespace

std::unique_ptr<UserContentPeer> makeGtkUserContent(web::UserContentController& controller) {
    return std::make_unique<GtkUserContentPeer>(controller);
}

std::unique_ptr<WebViewPeer> makeGtkWebView(web::WebView& webView,
                                            const web::WebViewConfiguration& configuration) {
    auto* userContent =
        dynamic_cast<GtkUserContentPeer*>(&PlatformAccess::peer(*configuration.userContentController));
    if (!userContent) {
        console::print(
            "gtk: the web view's user content controller was made before the gtk backend was installed;",
            "its handlers hear nothing from this web view");
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        auto peer = std::make_unique<GtkWebViewPeer>(webView, newWebViewWidget(manager));
        g_object_unref(manager);
        return peer;
    }
    const auto prepared =
        userContent->takesPreparedManager() ? preparedWebView().take() : std::optional<PreparedParts>{};
    WebKitUserContentManager* manager = userContent->managerFor(prepared ? prepared->manager : nullptr);
    if (prepared) g_object_unref(prepared->manager);
    return std::make_unique<GtkWebViewPeer>(webView, prepared ? prepared->widget : newWebViewWidget(manager));
}

void prepareGtkWebProcess() {
    preparedWebView().want();
}

}  // namespace veltrane::internal

namespace veltrane::gtk {

bool hasPreparedWebProcess() {
    return internal::preparedWebView().isReady();
}

Result<> writeSnapshot(web::WebView& webView, const std::filesystem::path& file,
                       std::chrono::milliseconds timeout) {
    auto* peer = dynamic_cast<internal::GtkWebViewPeer*>(&internal::PlatformAccess::peer(webView));
    if (!peer) {
        return internal::refuse(
            ResultCode::invalidArgument,
            "gtk: no snapshot of a web view that the gtk backend did not make (install it "
            "first)");
    }
    struct Snapshot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
    };
    auto snapshot = std::make_shared<Snapshot>();
    GCancellable* cancellable = g_cancellable_new();
    webkit_web_view_get_snapshot(
        peer->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::shared_ptr<Snapshot>> held(
                static_cast<std::shared_ptr<Snapshot>*>(data));
            Snapshot& snapshot = **held;
            GError* error = nullptr;
            snapshot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!snapshot.surface) snapshot.error = internal::errorFrom(error).localizedDescription;
            g_clear_error(&error);
            snapshot.done = true;
        },
        new std::shared_ptr<Snapshot>(snapshot));
    if (!runUntil([&] { return snapshot->done; }, timeout)) {
        // A cancelled snapshot still calls back, which frees what it was given.
        g_cancellable_cancel(cancellable);
        runUntil([&] { return snapshot->done; }, std::chrono::seconds(1));
        if (snapshot->surface) cairo_surface_destroy(std::exchange(snapshot->surface, nullptr));
        snapshot->error = "timed out";
    }
    g_object_unref(cancellable);
    bool written = false;
    if (snapshot->surface) {
        written = cairo_surface_write_to_png(snapshot->surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
        if (!written) snapshot->error = "cannot write " + file.string();
        cairo_surface_destroy(snapshot->surface);
    }
    if (!written) return internal::refuse(ResultCode::failed, "gtk: no snapshot: " + snapshot->error);
    return {};
}

}  // namespace veltrane::gtk
