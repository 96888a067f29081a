#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

#include "veltrane/platform/web.h"

namespace veltrane::internal {

// Receives, from the bridge script's world over the web channel, each document the main frame shows
// and what the documents post.
class ScriptBridge final : public QObject {
    Q_OBJECT
public:
    ScriptBridge(std::weak_ptr<web::UserContentController> controller,
                 std::function<void(const QString&)> shown, QObject* parent)
        : QObject(parent), controller_(std::move(controller)), shown_(std::move(shown)) {}

    // Once its web view is gone, what its page still sends reaches no one.
    void detach() {
        controller_.reset();
        shown_ = nullptr;
    }

    // A new document at `address` is shown in the main frame; said before anything it posts.
    Q_INVOKABLE void shown(const QString& address) {
        if (shown_) shown_(address);
    }

    // `body` is the text itself, or the JSON form of a value that is not text. `origin` is the
    // serialized origin of the document that posted ("null" for an opaque one).
    Q_INVOKABLE void post(const QString& name, bool isText, const QString& body, bool isMainFrame,
                          const QString& origin);

private:
    std::weak_ptr<web::UserContentController> controller_;
    std::function<void(const QString&)> shown_;
};

}  // namespace veltrane::internal
