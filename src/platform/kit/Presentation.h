#pragma once

#include <memory>
#include <unordered_map>
#include <utility>

#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// The toolkit-free half of presenting a controller in a modal window of its own.
namespace veltrane::internal {

// The presented controllers' windows, by controller, for a toolkit whose windows `Handle` names.
template <class Handle>
class ModalRegistry {
public:
    void add(ui::ViewController& controller, Handle window) {
        modals_.insert_or_assign(&controller, Modal{std::move(window), controller.weak_from_this()});
    }

    // The window of `controller`, no longer in the registry; a null handle when it had none.
    Handle remove(const ui::ViewController& controller) {
        const auto found = modals_.find(&controller);
        if (found == modals_.end()) return Handle{};
        Handle window = std::move(found->second.window);
        modals_.erase(found);
        return window;
    }

    [[nodiscard]] const Handle* find(const ui::ViewController& controller) const {
        const auto found = modals_.find(&controller);
        return found == modals_.end() ? nullptr : &found->second.window;
    }

    // The customer closed `window` by hand: its controller is dismissed, as the app would.
    template <class Window>
    void closedByHand(const Window& window) const {
        if (const auto presented = controllerOf(window).lock()) presented->dismiss(false);
    }

    // The controller `window` shows while it is in the registry (none once dismissed): a window
    // that goes with the app's own window, which the app destroyed, dismisses it from the loop.
    template <class Window>
    [[nodiscard]] std::weak_ptr<ui::ViewController> controllerOf(const Window& window) const {
        for (const auto& [controller, modal] : modals_) {
            if (modal.window == window) return modal.controller;
        }
        return {};
    }

private:
    struct Modal {
        Handle window;
        std::weak_ptr<ui::ViewController> controller;
    };
    std::unordered_map<const ui::ViewController*, Modal> modals_;
};

// What a controller presented by `presenter` stands over: the modal window of the presented
// controller that `presenter` sits in, or else the window whose root it is (none when neither).
struct PresentationParent {
    // The presented controller whose window it is; null for a window of the app's list.
    const ui::ViewController* presented = nullptr;
    ui::Window* window = nullptr;
    // The size of the presented controller's window: its window's presentation size.
    ui::Size size = ui::Window::kDefaultPresentationSize;
};
VELTRANE_EXPORT PresentationParent presentationParent(const ui::ViewController& presenter);

// The frame of a window of `size` centred over `over` and kept inside `screen` (the screen's free
// area): never larger than it, moved in where it would stand out. With no screen (zero size) only
// centred.
VELTRANE_EXPORT ui::Rect placeOver(const ui::Rect& over, ui::Size size, const ui::Rect& screen);

// The first web view in `view`'s tree (the view itself first, then its subviews depth first): the
// one that takes the keyboard focus when its controller is presented.
VELTRANE_EXPORT web::WebView* firstWebView(ui::View& view);

// The app's key window's presentation size, or the default: the size a page will be presented at.
VELTRANE_EXPORT ui::Size keyWindowPresentationSize();

}  // namespace veltrane::internal
