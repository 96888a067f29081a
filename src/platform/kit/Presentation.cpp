#include "platform/kit/Presentation.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace veltrane::internal {
namespace {

// The controller that stands for `controller` in the presentation chain: the navigation controller
// it sits in, if any, all the way up.
const ui::ViewController& outermost(const ui::ViewController& controller) {
    const ui::ViewController* outer = &controller;
    while (const auto navigation = outer->navigationController()) outer = navigation.get();
    return *outer;
}

ui::Window* windowWithRoot(const ui::ViewController& controller) {
    for (const auto& window : ui::Application::shared().windows()) {
        if (window->rootViewController().get() == &controller) return window.get();
    }
    return nullptr;
}

// Fits `length` from `start` into [low, low + room]: centred lengths that stand out move in.
double fit(double start, double length, double low, double room) {
    if (room <= 0) return start;
    return std::clamp(start, low, low + std::max(0.0, room - length));
}

}  // namespace

PresentationParent presentationParent(const ui::ViewController& presenter) {
    PresentationParent parent;
    const ui::ViewController* controller = &outermost(presenter);
    if (controller->presentingViewController()) parent.presented = controller;
    // The window under the whole chain gives the size.
    while (const auto presenting = controller->presentingViewController())
        controller = &outermost(*presenting);
    parent.window = windowWithRoot(*controller);
    if (parent.window) parent.size = parent.window->presentationSize();
    return parent;
}

ui::Rect placeOver(const ui::Rect& over, ui::Size size, const ui::Rect& screen) {
    const bool bounded = screen.width > 0 && screen.height > 0;
    const double width = bounded ? std::min(size.width, screen.width) : size.width;
    const double height = bounded ? std::min(size.height, screen.height) : size.height;
    const double x = over.x + (over.width - width) / 2;
    const double y = over.y + (over.height - height) / 2;
    if (!bounded) return {x, y, width, height};
    return {fit(x, width, screen.x, screen.width), fit(y, height, screen.y, screen.height), width, height};
}

web::WebView* firstWebView(ui::View& view) {
    // Depth first, in the order of the subviews: the views still to look at, the next one last.
    std::vector<std::reference_wrapper<ui::View>> waiting{view};
    while (!waiting.empty()) {
        ui::View& next = waiting.back();
        waiting.pop_back();
        if (auto* webView = dynamic_cast<web::WebView*>(&next)) return webView;
        const auto& subviews = next.subviews();
        for (std::size_t i = subviews.size(); i-- > 0;) {
            if (subviews[i]) waiting.emplace_back(*subviews[i]);
        }
    }
    return nullptr;
}

ui::Size keyWindowPresentationSize() {
    for (const auto& window : ui::Application::shared().windows()) {
        if (window->isKeyWindow()) return window->presentationSize();
    }
    return ui::Window::kDefaultPresentationSize;
}

}  // namespace veltrane::internal
