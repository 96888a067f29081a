/*
 * Links view controllers into a chain of presentations and makes their views on first use. A
 * presenter owns what it shows through presented_, and the shown one points back weakly through
 * presenting_; the two links are set and cleared as a pair. A navigation controller joins in as an
 * ordinary controller that puts its root's view inside its own and passes appearance on.
 */
#include <utility>
#include <vector>

#include "platform/Backend.h"
#include "veltrane/console.h"
#include "veltrane/platform/ui.h"

namespace veltrane::ui {

ViewController::~ViewController() {
    // What this one presents goes with it.
    if (presented_) {
        internal::backend()->dismiss(*this, *presented_, false);
        presented_->presenting_.reset();
    }
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        view_ = std::make_shared<View>();
        // view_ is set by now, so an override can call view() without starting a second load.
        viewDidLoad();
    }
    return view_;
}

// `controller` by value: it stays alive through viewWillAppear and the backend whatever the caller's
// copy does meanwhile.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             const std::function<void()>& completion) {
    const char* refusal = nullptr;
    if (presented_) {
        refusal = "this controller already presents one";
    } else if (!controller || controller.get() == this) {
        refusal = "no other controller to present";
    } else if (!controller->presenting_.expired()) {
        refusal = "the controller is presented already";
    } else if (controller->presented_) {
        refusal = "the controller presents one itself";
    }
    if (refusal) {
        console::print("cannot present:", refusal);
        return;
    }
    presented_ = controller;
    controller->presenting_ = weak_from_this();
    controller->view();
    controller->viewWillAppear(animated);
    internal::backend()->present(*this, *controller, animated);
    if (completion) completion();
}

void ViewController::dismiss(bool animated, const std::function<void()>& completion) {
    // Presented controllers dismiss through their presenter.
    const auto presenting = presented_ ? weak_from_this().lock() : presenting_.lock();
    ViewController* presenter = presented_ ? this : presenting.get();
    // Held until completion has run, then released: the top one first.
    std::vector<std::shared_ptr<ViewController>> dismissed;
    if (presenter) {
        for (auto controller = presenter->presented_; controller; controller = controller->presented_) {
            dismissed.push_back(controller);
        }
        // From the top down, so that each controller is dismissed from the one directly under it.
        // `dismissed` still owns them, so resetting presented_ frees none of them yet.
        for (auto it = dismissed.rbegin(); it != dismissed.rend(); ++it) {
            ViewController& under = std::next(it) == dismissed.rend() ? *presenter : **std::next(it);
            internal::backend()->dismiss(under, **it, animated);
            under.presented_.reset();
            (*it)->presenting_.reset();
        }
    }
    if (completion) completion();
    while (!dismissed.empty()) dismissed.pop_back();
}

std::shared_ptr<NavigationController> NavigationController::create(
    std::shared_ptr<ViewController> rootViewController) {
    struct Made : NavigationController {};
    auto navigationController = std::make_shared<Made>();
    navigationController->root_ = std::move(rootViewController);
    if (navigationController->root_)
        navigationController->root_->navigationController_ = navigationController;
    return navigationController;
}

void NavigationController::viewDidLoad() {
    ViewController::viewDidLoad();
    // Asking for the root's view loads it if need be, so the root's viewDidLoad can run inside
    // this one.
    if (root_) view()->addSubview(root_->view());
}

void NavigationController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (root_) root_->viewWillAppear(animated);
}

}  // namespace veltrane::ui
