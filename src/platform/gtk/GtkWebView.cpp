#include <webkit2/webkit2.h>

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/GtkBackend.h"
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
    if (jsc_value_is_undefined(value) != FALSE) return web::ScriptValue::notText("undefined");
    char* description = jsc_value_to_json(value, 0);
    if (!description) description = jsc_value_to_string(value);
    auto other = web::ScriptValue::notText(description ? description : "");
    g_free(description);
    return other;
}

web::Error errorFrom(const GError* error) {
    return {error ? error->message : "unknown error"};
}

class GtkUserContentPeer final : public UserContentPeer {
public:
    explicit GtkUserContentPeer(web::UserContentController& controller)
        : controller_(controller), manager_(webkit_user_content_manager_new()) {}

    ~GtkUserContentPeer() override {
        for (const auto& channel : channels_) g_signal_handler_disconnect(manager_, channel.handler);
        g_object_unref(manager_);
    }

    void addScriptMessageHandler(const std::string& name) override {
        auto& channel = channels_.emplace_back(Channel{this, name, 0});
        // Connected before registering, so that no message comes unheard.
        channel.handler = g_signal_connect(manager_, ("script-message-received::" + name).c_str(),
                                           G_CALLBACK(onMessage), &channel);
        webkit_user_content_manager_register_script_message_handler(manager_, name.c_str());
    }

    [[nodiscard]] WebKitUserContentManager* manager() const { return manager_; }

private:
    struct Channel {
        GtkUserContentPeer* peer;
        std::string name;
        gulong handler;
    };

    static void onMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                          gpointer data) {
        const auto* channel = static_cast<const Channel*>(data);
        web::ScriptMessage message{channel->name, scriptValue(webkit_javascript_result_get_js_value(result))};
        PlatformAccess::receive(channel->peer->controller_, message);
    }

    web::UserContentController& controller_;
    WebKitUserContentManager* manager_;
    // A list, so that each channel keeps its address for the signal handler.
    std::list<Channel> channels_;
};

class GtkWebViewPeer final : public WebViewPeer, public GtkPeer {
public:
    GtkWebViewPeer(web::WebView& webView, WebKitUserContentManager* manager)
        : webView_(webView),
          widget_(GTK_WIDGET(g_object_ref_sink(
              g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr)))),
          cancellable_(g_cancellable_new()) {
        g_signal_connect(widget_, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect(widget_, "load-failed", G_CALLBACK(onLoadFailed), this);
        gtk_widget_show(widget_);
    }

    ~GtkWebViewPeer() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        g_signal_handlers_disconnect_by_data(widget_, this);
        removeFromParent(widget_);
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
        webkit_web_view_load_html(view(), html.c_str(),
                                  baseURL ? baseURL->absoluteString().c_str() : nullptr);
    }

    void loadRequest(const web::URL& url) override {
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

    [[nodiscard]] WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget_); }

private:
    struct Evaluation {
        // Expired once the peer is gone; the completion is then dropped.
        std::weak_ptr<bool> alive;
        web::WebView* webView;
        web::WebView::EvaluationCompletion completion;
    };

    static void onLoadChanged(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
        auto* peer = static_cast<GtkWebViewPeer*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            peer->failed_ = false;
            PlatformAccess::didStartProvisionalNavigation(peer->webView_);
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
};

}  // namespace

std::unique_ptr<UserContentPeer> makeGtkUserContent(web::UserContentController& controller) {
    return std::make_unique<GtkUserContentPeer>(controller);
}

std::unique_ptr<WebViewPeer> makeGtkWebView(web::WebView& webView,
                                            const web::WebViewConfiguration& configuration) {
    auto* userContent =
        dynamic_cast<GtkUserContentPeer*>(&PlatformAccess::peer(*configuration.userContentController));
    if (userContent) return std::make_unique<GtkWebViewPeer>(webView, userContent->manager());
    console::print(
        "gtk: the web view's user content controller was made before the gtk backend was installed;",
        "its handlers hear nothing from this web view");
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto peer = std::make_unique<GtkWebViewPeer>(webView, manager);
    g_object_unref(manager);
    return peer;
}

}  // namespace veltrane::internal

namespace veltrane::gtk {

bool writeSnapshot(web::WebView& webView, const std::filesystem::path& file,
                   std::chrono::milliseconds timeout) {
    auto* peer = dynamic_cast<internal::GtkWebViewPeer*>(&internal::PlatformAccess::peer(webView));
    if (!peer) {
        console::print("gtk: no snapshot of a web view that the gtk backend did not make");
        return false;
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
    if (!written) console::print("gtk: no snapshot:", snapshot->error);
    return written;
}

}  // namespace veltrane::gtk
