/*
 * Keeps a tree of views in step with backend peers: a change is recorded in the object and passed
 * on to its peer. A superview owns its subviews, while the link upwards is weak, so a view needs a
 * shared_ptr owner to take part in the tree.
 */
#include <algorithm>
#include <utility>

#include "platform/Backend.h"
#include "veltrane/platform/ui.h"

namespace veltrane::ui {

View::View(Rect frame) : frame_(frame), peer_(internal::backend()->makeView(*this)) {}

View::View(Rect frame, std::unique_ptr<internal::ViewPeer> peer) : frame_(frame), peer_(std::move(peer)) {}

View::~View() = default;

void View::setBackgroundColor(std::optional<Color> color) {
    backgroundColor_ = color;
    peer_->setBackgroundColor(color);
}

void View::setHidden(bool hidden) {
    hidden_ = hidden;
    peer_->setHidden(hidden);
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view) return;
    // The walk starts at this view and goes up to the root: adding a view to itself or to its own
    // descendant would make an ownership cycle.
    for (const View* ancestor = this; ancestor; ancestor = ancestor->superview_.lock().get()) {
        if (ancestor == view.get()) return;
    }
    // A view added again to the same superview moves to the end of its list.
    view->removeFromSuperview();
    view->superview_ = weak_from_this();
    // Taken now, because the move below empties `view`.
    internal::ViewPeer& added = *view->peer_;
    subviews_.push_back(std::move(view));
    peer_->addSubview(added);
}

void View::removeFromSuperview() {
    const auto parent = superview_.lock();
    if (!parent) return;
    // The superview may hold the last reference to this view.
    const auto self = shared_from_this();
    peer_->removeFromSuperview();
    superview_.reset();
    std::erase(parent->subviews_, self);
}

void LayoutConstraint::activate(std::initializer_list<LayoutConstraint> constraints) {
    for (const auto& constraint : constraints) {
        if (const auto view = constraint.first.view.lock()) view->constraints_.push_back(constraint);
    }
}

BarButtonItem::BarButtonItem(std::string title, Style style, std::function<void()> action)
    : title_(std::move(title)), style_(style), action_(std::move(action)) {}

void BarButtonItem::performAction() const {
    // A copy, so that an action which destroys the item runs to its end.
    if (const auto action = action_) action();
}

}  // namespace veltrane::ui
