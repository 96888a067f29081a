#include "platform/gtk/GtkBackend.h"

#include <functional>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/kit/Presentation.h"
#include "platform/kit/Refusal.h"
#include "platform/kit/RunLoop.h"
#include "veltrane/console.h"
#include "veltrane/platform/gtk.h"

namespace veltrane::internal {
namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

// A plain view: an overlay, so that subviews lie on top of each other and each fills the view.
class GtkViewPeer final : public ViewPeer, public GtkPeer {
public:
    // A new widget starts with a floating reference; sinking it makes this peer an owner, so
    // removal from a container does not free the widget.
    GtkViewPeer() : widget_(GTK_WIDGET(g_object_ref_sink(gtk_overlay_new()))) {
        // An overlay draws no background of its own; this draws the one its style gives.
        g_signal_connect(widget_, "draw", G_CALLBACK(drawBackground), nullptr);
        gtk_widget_show(widget_);
    }

    ~GtkViewPeer() override {
        // Children outlive this view when their owners keep them; a destroyed container would
        // destroy them too.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget_));
        // The list is a copy of the overlay's children, so removing them during the walk does not
        // disturb it.
        for (GList* child = children; child; child = child->next) {
            gtk_container_remove(GTK_CONTAINER(widget_), GTK_WIDGET(child->data));
        }
        g_list_free(children);
        // The parent holds a reference too, so the widget has to leave it before ours is dropped.
        removeFromParent(widget_);
        if (provider_) g_object_unref(provider_);
        g_object_unref(widget_);
    }

    [[nodiscard]] GtkWidget* widget() const override { return widget_; }

    void addSubview(ViewPeer& child) override {
        GtkWidget* childWidget = widgetOf(child);
        // A peer of another backend has no widget, and nothing is added for it.
        if (!childWidget) return;
        gtk_overlay_add_overlay(GTK_OVERLAY(widget_), childWidget);
    }

    void removeFromSuperview() override { removeFromParent(widget_); }
    void setHidden(bool hidden) override { gtk_widget_set_visible(widget_, static_cast<gboolean>(!hidden)); }

    void setBackgroundColor(const std::optional<ui::Color>& color) override {
        // The provider is attached once and reloaded afterwards, so repeated calls replace the
        // colour and do not pile up style rules.
        if (!provider_) {
            provider_ = gtk_css_provider_new();
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget_),
                                           GTK_STYLE_PROVIDER(provider_),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        std::ostringstream css;
        // A locale with a decimal comma would write alpha 0.5 as "0,5", which CSS reads as two
        // arguments.
        css.imbue(std::locale::classic());
        if (color) {
            // Components from 0 to 1 are scaled to CSS's 0 to 255, while alpha stays as it is: red
            // 1, green 0.5, blue 0, alpha 1 gives rgba(255,127.5,0,1).
            css << "* { background-color: rgba(" << color->red * 255 << "," << color->green * 255 << ","
                << color->blue * 255 << "," << color->alpha << "); }";
        }
        // Loading discards the previous rules; without a colour the text is empty, which takes the
        // background away again.
        gtk_css_provider_load_from_data(provider_, css.str().c_str(), -1, nullptr);
    }

private:
    static gboolean drawBackground(GtkWidget* widget, cairo_t* cairo, gpointer /*data*/) {
        gtk_render_background(gtk_widget_get_style_context(widget), cairo, 0, 0,
                              gtk_widget_get_allocated_width(widget),
                              gtk_widget_get_allocated_height(widget));
        // FALSE lets the overlay's own drawing follow, which paints the children over the
        // background.
        return FALSE;
    }

    GtkWidget* widget_;
    GtkCssProvider* provider_ = nullptr;
};

// A window the backend made for a ui::Window, or one of the app's own that it adopted.
class GtkWindowPeer : public WindowPeer {
public:
    // The GTK window; null once an adopted one is gone.
    [[nodiscard]] virtual GtkWindow* window() const = 0;
};

class OwnGtkWindowPeer final : public GtkWindowPeer {
public:
    explicit OwnGtkWindowPeer(ui::Rect frame) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        g_object_ref(window_);
        gtk_window_set_default_size(GTK_WINDOW(window_), frame.width > 0 ? int(frame.width) : kDefaultWidth,
                                    frame.height > 0 ? int(frame.height) : kDefaultHeight);
        // Closing the window by hand hides it; destroying it would destroy the views in it.
        g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }

    ~OwnGtkWindowPeer() override {
        setRootView(nullptr);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    OwnGtkWindowPeer(const OwnGtkWindowPeer&) = delete;
    OwnGtkWindowPeer& operator=(const OwnGtkWindowPeer&) = delete;

    [[nodiscard]] GtkWindow* window() const override { return GTK_WINDOW(window_); }

    void setRootView(ViewPeer* view) override {
        // A window holds a single child, so the old one must go before another can be added. Its
        // peer's reference keeps it alive.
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

// The app's own window: held weakly, never changed but for being shown, never destroyed.
class AdoptedGtkWindowPeer final : public GtkWindowPeer {
public:
    explicit AdoptedGtkWindowPeer(GtkWindow* window) : window_(window) {
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    ~AdoptedGtkWindowPeer() override {
        if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    AdoptedGtkWindowPeer(const AdoptedGtkWindowPeer&) = delete;
    AdoptedGtkWindowPeer& operator=(const AdoptedGtkWindowPeer&) = delete;

    [[nodiscard]] GtkWindow* window() const override { return window_; }
    // The app's content stays.
    void setRootView(ViewPeer* /*view*/) override {}
    void show() override {
        if (window_) gtk_widget_show(GTK_WIDGET(window_));
    }

private:
    GtkWindow* window_;
};

ui::Rect frameOf(GtkWindow* window) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    return {double(x), double(y), double(width), double(height)};
}

// The free area of the screen `window` is on (of the primary screen for none).
ui::Rect workArea(GtkWindow* window) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* shown = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    GdkMonitor* monitor =
        shown ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {double(area.x), double(area.y), double(area.width), double(area.height)};
}

class GtkBackend final : public Backend {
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
        return std::make_unique<OwnGtkWindowPeer>(frame);
    }

    void present(ui::ViewController& presenter, ui::ViewController& controller, bool /*animated*/) override {
        const PresentationParent parent = presentationParent(presenter);
        GtkWindow* over = parentWindow(parent);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref(window);
        if (over) gtk_window_set_transient_for(GTK_WINDOW(window), over);
        const ui::Rect screen = workArea(over);
        const ui::Rect frame = placeOver(over ? frameOf(over) : screen, parent.size, screen);
        gtk_window_set_default_size(GTK_WINDOW(window), int(frame.width), int(frame.height));
        gtk_window_move(GTK_WINDOW(window), int(frame.x), int(frame.y));
        gtk_window_set_modal(GTK_WINDOW(window), TRUE);
        if (GtkWidget* content = widgetOf(PlatformAccess::peer(*controller.view()))) {
            removeFromParent(content);
            gtk_container_add(GTK_CONTAINER(window), content);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(onModalDelete), this);
        // Destroyed with the app's own window, when the app destroys that one first.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
        g_signal_connect(window, "destroy", G_CALLBACK(onModalDestroyed), this);
        modals_.add(controller, window);
        gtk_window_present(GTK_WINDOW(window));
        if (web::WebView* webView = firstWebView(*controller.view())) PlatformAccess::peer(*webView).focus();
    }

    void dismiss(ui::ViewController& /*presenter*/, ui::ViewController& controller,
                 bool /*animated*/) override {
        GtkWidget* window = modals_.remove(controller);
        if (!window) return;
        if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window)))
            gtk_container_remove(GTK_CONTAINER(window), content);
        gtk_widget_destroy(window);
        g_object_unref(window);
    }

    // Default priority, so that a busy page's redraws and input do not hold it back.
    void runOnMainThread(std::function<void()> task) override {
        runFromMainLoop(std::move(task), G_PRIORITY_DEFAULT);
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
        const auto* found = modals_.find(controller);
        if (!found) return false;
        GtkWindow* window = GTK_WINDOW(*found);
        return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE && gtk_window_get_modal(window) != FALSE &&
               gtk_window_get_transient_for(window) != nullptr;
    }

private:
    [[nodiscard]] GtkWindow* parentWindow(const PresentationParent& parent) const {
        if (parent.presented) {
            const auto* modal = modals_.find(*parent.presented);
            return modal ? GTK_WINDOW(*modal) : nullptr;
        }
        auto* peer =
            parent.window ? dynamic_cast<GtkWindowPeer*>(&PlatformAccess::peer(*parent.window)) : nullptr;
        return peer ? peer->window() : nullptr;
    }

    // Closing a modal window by hand dismisses its controller.
    // The controller of a window destroyed with the app's own is dismissed from the loop.
    static void onModalDestroyed(GtkWidget* window, gpointer data) {
        auto* backend = static_cast<GtkBackend*>(data);
        if (auto controller = backend->modals_.controllerOf(window); !controller.expired()) {
            backend->runOnMainThread([controller = std::move(controller)] {
                if (const auto presented = controller.lock()) presented->dismiss(false);
            });
        }
    }

    static gboolean onModalDelete(GtkWidget* window, GdkEvent* /*event*/, gpointer data) {
        static_cast<GtkBackend*>(data)->modals_.closedByHand(window);
        return TRUE;
    }

    ModalRegistry<GtkWidget*> modals_;
};

const std::shared_ptr<GtkBackend>& gtkBackend() {
    // One for the process: windows and signal handlers refer to it until the end.
    static const auto backend = std::make_shared<GtkBackend>();
    return backend;
}

}  // namespace

GtkWidget* widgetOf(ViewPeer& peer) {
    // ViewPeer and GtkPeer are unrelated bases, so only a dynamic cast can cross from one to the
    // other.
    auto* gtkPeer = dynamic_cast<GtkPeer*>(&peer);
    return gtkPeer ? gtkPeer->widget() : nullptr;
}

void removeFromParent(GtkWidget* widget) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
        gtk_container_remove(GTK_CONTAINER(parent), widget);
}

void runFromMainLoop(std::function<void()> task, int priority) {
    g_idle_add_full(
        priority,
        [](gpointer data) {
            runGuarded(*static_cast<std::function<void()>*>(data), "gtk");
            return gboolean(G_SOURCE_REMOVE);
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace veltrane::internal

namespace veltrane::gtk {

Result<> install() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return internal::refuse(ResultCode::unavailable,
                                "gtk: cannot start GTK (is there a display? xvfb-run gives one); the backend "
                                "stays as it was");
    }
    internal::installBackend(internal::gtkBackend());
    return {};
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Wakes the loop so that `done` and the deadline are looked at even when no event comes.
    const guint ticker = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    const bool finished = internal::runLoopUntil(
        done, timeout, [](auto /*wakeBy*/) { g_main_context_iteration(nullptr, TRUE); });
    g_source_remove(ticker);
    return finished;
}

std::shared_ptr<ui::Window> adoptWindow(GtkWindow* window) {
    if (!window) {
        console::print("gtk: no window to adopt");
        return nullptr;
    }
    return internal::PlatformAccess::adoptWindow(std::make_unique<internal::AdoptedGtkWindowPeer>(window));
}

std::size_t visibleWindowCount() {
    std::size_t count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Popup windows such as menus and tooltips are in GTK's list too and are not counted.
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
            gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE) {
            ++count;
        }
    }
    // Frees the list alone; the windows in it are not ours to release.
    g_list_free(windows);
    return count;
}

bool isShownModally(const ui::ViewController& controller) {
    return internal::gtkBackend()->isShownModally(controller);
}

const ui::Toolkit& toolkit() {
    static constexpr ui::Toolkit kGtk{"gtk",
                                      "WebKitGTK",
                                      &install,
                                      &runUntil,
                                      &visibleWindowCount,
                                      &isShownModally,
                                      &hasPreparedWebProcess,
                                      &writeSnapshot};
    return kGtk;
}

}  // namespace veltrane::gtk
