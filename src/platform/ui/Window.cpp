#include <algorithm>
#include <utility>

#include "platform/Backend.h"
#include "veltrane/platform/ui.h"

namespace veltrane::ui {

Window::Window(Rect frame) : peer_(internal::backend()->makeWindow(*this, frame)) {
    Application::shared().windows_.push_back(this);
}

Window::Window(std::unique_ptr<internal::WindowPeer> peer) : peer_(std::move(peer)) {
    Application::shared().windows_.push_back(this);
}

Window::~Window() {
    std::erase(Application::shared().windows_, this);
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    root_ = std::move(controller);
    if (visible_) showRoot();
}

void Window::makeKeyAndVisible() {
    for (Window* window : Application::shared().windows_) window->key_ = false;
    key_ = true;
    // A window already visible just becomes key; showing the root again would repeat its
    // viewWillAppear.
    if (visible_) return;
    visible_ = true;
    showRoot();
    peer_->show();
}

void Window::showRoot() {
    peer_->setRootView(root_ ? &internal::PlatformAccess::peer(*root_->view()) : nullptr);
    if (root_) root_->viewWillAppear(false);
}

Application& Application::shared() {
    static Application application;
    return application;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> windows;
    for (Window* window : windows_) {
        // A window that no shared_ptr owns, or whose last owner has gone, is left out.
        if (auto owned = window->weak_from_this().lock()) windows.push_back(std::move(owned));
    }
    return windows;
}

}  // namespace veltrane::ui

namespace veltrane::internal {

std::shared_ptr<ui::Window> PlatformAccess::adoptWindow(std::unique_ptr<WindowPeer> peer) {
    // Not make_shared: the constructor is for this friend only.
    std::shared_ptr<ui::Window> window(new ui::Window(std::move(peer)));
    window->setRootViewController(std::make_shared<ui::ViewController>());
    return window;
}

}  // namespace veltrane::internal
