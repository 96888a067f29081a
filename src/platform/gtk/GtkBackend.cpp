#include "platform/gtk/GtkBackend.h"

#include <exception>
#include <functional>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "veltrane/console.h"
#include "veltrane/platform/gtk.h"

namespace veltrane::internal {
namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

// A plain view: an overlay, so that subviews lie on top of each other and each fills the view.
class GtkViewPeer final : public ViewPeer, public GtkPeer {
public:
    GtkViewPeer() : widget_(GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()))) {
        // An overlay draws no background of its own; this draws the one its style gives.
        g_signal_connect(widget_, "draw", G_CALLBACK(drawBackground), nullptr);
        gtk_widget_show(widget_);
    }

    ~GtkViewPeer() override {
        // Children outlive this view when their owners keep them; a destroyed container would
        // destroy them too.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget_));
        for (GList* child = children; child; child = child->next) {
            gtk_container_remove(GTK_CONTAINER(widget_), GTK_WIDGET(child->data));
        }
        g_list_free(children);
        removeFromParent(widget_);
        if (provider_) g_object_unref(provider_);
        g_object_unref(widget_);
    }

    [[nodiscard]] GtkWidget* widget() const override { return widget_; }

    void addSubview(ViewPeer& child) override {
        GtkWidget* childWidget = widgetOf(child);
        if (!childWidget) return;
        gtk_overlay_add_overlay(GTK_OVERLAY(widget_), childWidget);
    }

    void removeFromSuperview() override { removeFromParent(widget_); }
    void setHidden(bool hidden) override { gtk_widget_set_visible(widget_, static_cast<gboolean>(!hidden)); }

    void setBackgroundColor(const std::optional<ui::Color>& color) override {
        if (!provider_) {
            provider_ = gtk_css_provider_new();
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget_),
                                           GTK_STYLE_PROVIDER(provider_),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        std::ostringstream css;
        css.imbue(std::locale::classic());
        if (color) {
            css << "* { background-color: rgba(" << color->red * 255 << "," << color->green * 255 << ","
                << color->blue * 255 << "," << color->alpha << "); }";
        }
        gtk_css_provider_load_from_data(provider_, css.str().c_str(), -1, nullptr);
    }

private:
    static gboolean drawBackground(GtkWidget* widget, cairo_t* cairo, gpointer /*data*/) {
        gtk_render_background(gtk_widget_get_style_context(widget), cairo, 0, 0,
                              gtk_widget_get_allocated_width(widget),
                              gtk_widget_get_allocated_height(widget));
        return FALSE;
    }

    GtkWidget* widget_;
    GtkCssProvider* provider_ = nullptr;
};

class GtkWindowPeer final : public WindowPeer {
public:
    explicit GtkWindowPeer(ui::Rect frame) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        g_object_ref(window_);
        gtk_window_set_default_size(GTK_WINDOW(window_), frame.width > 0 ? int(frame.width) : kDefaultWidth,
                                    frame.height > 0 ? int(frame.height) : kDefaultHeight);
        // Closing the window by hand hides it; destroying it would destroy the views in it.
        g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }

    ~GtkWindowPeer() override {
        setRootView(nullptr);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    void setRootView(ViewPeer* view) override {
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_)))
            gtk_container_remove(GTK_CONTAINER(window_), child);
        if (GtkWidget* widget = view ? widgetOf(*view) : nullptr) {
            removeFromParent(widget);
            gtk_container_add(GTK_CONTAINER(window_), widget);
        }
    }

    void show() override { gtk_window_present(GTK_WINDOW(window_)); }

private:
    GtkWidget* window_;
};

class GtkBackend final : public Backend, public ToolkitLookSource {
public:
    std::unique_ptr<ViewPeer> makeView(ui::View& /*view*/) override {
        return std::make_unique<GtkViewPeer>();
    }

    std::unique_ptr<WebViewPeer> makeWebView(web::WebView& webView,
                                             const web::WebViewConfiguration& configuration) override {
        return makeGtkWebView(webView, configuration);
    }

    std::unique_ptr<UserContentPeer> makeUserContent(web::UserContentController& controller) override {
        return makeGtkUserContent(controller);
    }

    std::unique_ptr<WindowPeer> makeWindow(ui::Window& /*window*/, ui::Rect frame) override {
        return std::make_unique<GtkWindowPeer>(frame);
    }

    void present(ui::ViewController& presenter, ui::ViewController& controller, bool /*animated*/) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref(window);
        int width = kDefaultWidth;
        int height = kDefaultHeight;
        if (GtkWindow* parent = windowShowing(presenter)) {
            gtk_window_set_transient_for(GTK_WINDOW(window), parent);
            gtk_window_get_size(parent, &width, &height);
        }
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_set_modal(GTK_WINDOW(window), TRUE);
        if (GtkWidget* content = widgetOf(PlatformAccess::peer(*controller.view()))) {
            removeFromParent(content);
            gtk_container_add(GTK_CONTAINER(window), content);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(onModalDelete), this);
        modals_[&controller] = {window, controller.weak_from_this()};
        gtk_window_present(GTK_WINDOW(window));
    }

    void dismiss(ui::ViewController& /*presenter*/, ui::ViewController& controller,
                 bool /*animated*/) override {
        const auto found = modals_.find(&controller);
        if (found == modals_.end()) return;
        GtkWidget* window = found->second.window;
        modals_.erase(found);
        if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window)))
            gtk_container_remove(GTK_CONTAINER(window), content);
        gtk_widget_destroy(window);
        g_object_unref(window);
    }

    // An idle source of the default main context: attaching one is thread-safe and wakes the
    // context. Default priority, so that a busy page's redraws and input do not hold it back.
    void runOnMainThread(std::function<void()> task) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, &runTask, new std::function<void()>(std::move(task)),
                        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void prepareWebProcess() override { prepareGtkWebProcess(); }

    // The app's choice of a dark theme, or a dark theme by name ("Adwaita-dark", "Adwaita:dark").
    ToolkitLook toolkitLook() override {
        ToolkitLook look;
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return look;
        gboolean prefersDark = FALSE;
        gchar* theme = nullptr;
        gchar* font = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefersDark, "gtk-theme-name", &theme,
                     "gtk-font-name", &font, nullptr);
        const std::string_view themeName = theme ? theme : "";
        look.prefersDark =
            prefersDark != FALSE || themeName.ends_with("-dark") || themeName.ends_with(":dark");
        if (font) {
            PangoFontDescription* description = pango_font_description_from_string(font);
            if (const char* family = pango_font_description_get_family(description)) look.fontFamily = family;
            pango_font_description_free(description);
        }
        g_free(theme);
        g_free(font);
        return look;
    }

    bool isShownModally(const ui::ViewController& controller) const {
        const auto found = modals_.find(&controller);
        if (found == modals_.end()) return false;
        GtkWindow* window = GTK_WINDOW(found->second.window);
        return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE && gtk_window_get_modal(window) != FALSE &&
               gtk_window_get_transient_for(window) != nullptr;
    }

private:
    struct Modal {
        GtkWidget* window;
        std::weak_ptr<ui::ViewController> controller;
    };

    // The window the controller's view is in, if it is in one.
    static GtkWindow* windowShowing(ui::ViewController& controller) {
        if (!controller.isViewLoaded()) return nullptr;
        GtkWidget* widget = widgetOf(PlatformAccess::peer(*controller.view()));
        GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
        return top && gtk_widget_is_toplevel(top) != FALSE && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    }

    static gboolean runTask(gpointer data) {
        const auto& task = *static_cast<std::function<void()>*>(data);
        // Nothing may unwind through the main loop's C frames.
        try {
            if (task) task();
        } catch (const std::exception& error) {
            console::print("gtk: a main-thread task threw:", error.what());
        } catch (...) {
            console::print("gtk: a main-thread task threw");
        }
        return G_SOURCE_REMOVE;
    }

    // Closing a modal window by hand dismisses its controller.
    static gboolean onModalDelete(GtkWidget* window, GdkEvent* /*event*/, gpointer data) {
        auto* backend = static_cast<GtkBackend*>(data);
        for (const auto& [controller, modal] : backend->modals_) {
            if (modal.window != window) continue;
            if (const auto presented = modal.controller.lock()) presented->dismiss(false);
            break;
        }
        return TRUE;
    }

    std::unordered_map<const ui::ViewController*, Modal> modals_;
};

const std::shared_ptr<GtkBackend>& gtkBackend() {
    // One for the process: windows and signal handlers refer to it until the end.
    static const auto backend = std::make_shared<GtkBackend>();
    return backend;
}

}  // namespace

GtkWidget* widgetOf(ViewPeer& peer) {
    auto* gtkPeer = dynamic_cast<GtkPeer*>(&peer);
    return gtkPeer ? gtkPeer->widget() : nullptr;
}

void removeFromParent(GtkWidget* widget) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
        gtk_container_remove(GTK_CONTAINER(parent), widget);
}

}  // namespace veltrane::internal

namespace veltrane::gtk {

bool install() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        console::print("gtk: cannot start GTK (is there a display?); the backend stays as it was");
        return false;
    }
    internal::installBackend(internal::gtkBackend());
    return true;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the loop so that `done` and the deadline are looked at even when no event comes.
    const guint ticker = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool finished = done();
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        finished = done();
    }
    g_source_remove(ticker);
    return finished;
}

std::size_t visibleWindowCount() {
    std::size_t count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
            gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE) {
            ++count;
        }
    }
    g_list_free(windows);
    return count;
}

bool isShownModally(const ui::ViewController& controller) {
    return internal::gtkBackend()->isShownModally(controller);
}

}  // namespace veltrane::gtk
