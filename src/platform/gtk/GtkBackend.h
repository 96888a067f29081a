#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/Backend.h"

namespace veltrane::internal {

// What every peer of the GTK backend is: the holder of one widget.
class GtkPeer {
public:
    virtual ~GtkPeer() = default;
    [[nodiscard]] virtual GtkWidget* widget() const = 0;
};

// The widget of a peer made by the GTK backend; null for a peer of another backend.
GtkWidget* widgetOf(ViewPeer& peer);

// Takes `widget` out of its parent, if it has one; our own reference keeps it alive.
void removeFromParent(GtkWidget* widget);

// Runs `task` from the default main context at `priority` (G_PRIORITY_...): attaching an idle source
// is thread-safe and wakes the context.
void runFromMainLoop(std::function<void()> task, int priority);

std::unique_ptr<WebViewPeer> makeGtkWebView(web::WebView& webView,
                                            const web::WebViewConfiguration& configuration);
void prepareGtkWebProcess();
std::unique_ptr<UserContentPeer> makeGtkUserContent(web::UserContentController& controller);

}  // namespace veltrane::internal
