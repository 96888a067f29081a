#pragma once

#include <utility>
#include <vector>

#include "platform/Backend.h"
#include "veltrane/platform/headless.h"

namespace veltrane::internal {

class HeadlessBackend final : public Backend {
public:
    std::unique_ptr<ViewPeer> makeView(ui::View& view) override;
    std::unique_ptr<WebViewPeer> makeWebView(web::WebView& webView,
                                             const web::WebViewConfiguration& configuration) override;
    std::unique_ptr<UserContentPeer> makeUserContent(web::UserContentController& controller) override;
    std::unique_ptr<WindowPeer> makeWindow(ui::Window& window, ui::Rect frame) override;
    void present(ui::ViewController& presenter, ui::ViewController& controller, bool animated) override;
    void dismiss(ui::ViewController& presenter, ui::ViewController& controller, bool animated) override;
    // Into the one queue of the process that headless::runPendingTasks drains: a task posted to a
    // headless backend that has since been replaced by another still runs.
    void runOnMainThread(std::function<void()> task) override;
    // Nothing to start: no engine runs the pages.
    void prepareWebProcess() override {}
    ToolkitLook toolkitLook() override { return look_; }
    void setToolkitLook(ToolkitLook look) { look_ = std::move(look); }

    [[nodiscard]] const std::vector<headless::Transition>& transitions() const { return transitions_; }

private:
    std::vector<headless::Transition> transitions_;
    ToolkitLook look_;
};

}  // namespace veltrane::internal
