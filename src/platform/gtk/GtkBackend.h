#pragma once

#include <gtk/gtk.h>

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

std::unique_ptr<WebViewPeer> makeGtkWebView(web::WebView& webView,
                                            const web::WebViewConfiguration& configuration);
void prepareGtkWebProcess();
std::unique_ptr<UserContentPeer> makeGtkUserContent(web::UserContentController& controller);

}  // namespace veltrane::internal
