#pragma once

#include <QWidget>

#include <memory>

#include "platform/Backend.h"

namespace veltrane::internal {

// What every peer of the Qt backend is: the holder of one widget, which it owns and deletes. A peer's
// widget is taken out of its parent before that parent is deleted (releaseChildren), so that Qt
// deletes no peer's widget. The view's own hidden state is kept here too, since Qt hides a widget
// each time it changes parent.
class QtPeer {
public:
    virtual ~QtPeer() = default;
    [[nodiscard]] virtual QWidget* widget() const = 0;

    // A widget without a parent is not shown: it would open a window of its own.
    void setShown(bool shown) {
        shown_ = shown;
        if (QWidget* own = widget(); own && own->parentWidget()) own->setVisible(shown);
    }
    [[nodiscard]] bool isShown() const { return shown_; }

private:
    bool shown_ = true;
};

// The size of a window whose frame says none.
inline QSize defaultWindowSize() {
    return {800, 600};
}
// Whether `widget` is a top-level window on screen; one shown with Qt::WA_DontShowOnScreen is not.
bool isOnScreen(const QWidget& widget);

// Marks `widget` as a peer's own, which releaseChildren takes out of a parent.
void markAsPeer(QWidget& widget);

// The peer made by the Qt backend; null for a peer of another backend.
QtPeer* qtPeerOf(ViewPeer& peer);

// Puts `child` over the whole of `parent`, on top of the widgets already there, shown unless its
// view is hidden.
void placeIn(QWidget& parent, QtPeer& child);
// Takes the widgets of other peers out of `widget`, so that deleting it deletes none of them.
void releaseChildren(QWidget& widget);
// Takes `widget` out of its parent and deletes it from the event loop (QObject::deleteLater): this
// may run inside one of its own signals.
void deleteLater(QWidget* widget);

std::unique_ptr<WebViewPeer> makeQtWebView(web::WebView& webView,
                                           const web::WebViewConfiguration& configuration);
void prepareQtWebProcess();
std::unique_ptr<UserContentPeer> makeQtUserContent(web::UserContentController& controller);

}  // namespace veltrane::internal
