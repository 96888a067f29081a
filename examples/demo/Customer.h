#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Toolkit.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

namespace demo {

// Plays the customer in front of the payment page that the SDK presents over `appScreen`: waits
// for the page, types into its fields key by key, presses its buttons. Everything goes through the
// real web engine, in the page's own script events, as a person's typing would.
class Customer {
public:
    Customer(const Toolkit& toolkit, std::shared_ptr<veltrane::ui::ViewController> appScreen)
        : toolkit_(toolkit), appScreen_(std::move(appScreen)) {}

    // Waits until a page controller is presented over the app's screen and `selector` matches an
    // element of the page it shows. False when that has not happened within `patience`.
    bool waitForPage(std::string_view selector, std::chrono::milliseconds patience);
    // Waits until no page controller is presented over the app's screen.
    bool waitUntilPageIsGone(std::chrono::milliseconds patience);

    // Types `text` into the field `selector`, one character at a time with key and input events.
    bool type(std::string_view selector, std::string_view text);
    // Whether the element `selector` is there and not hidden.
    bool shows(std::string_view selector);
    // Whether the element `selector` says it is busy (aria-busy "true"), as the Pay button does
    // while the payment is being processed; answered within `patience`, or false.
    bool seesBusy(std::string_view selector, std::chrono::milliseconds patience);
    // Clicks the element `selector`.
    bool press(std::string_view selector);
    // Writes what the page shows as a PNG file.
    bool photograph(const std::filesystem::path& file);

    bool pageIsUp() const { return !page().expired(); }

private:
    std::weak_ptr<veltrane::web::WebView> page() const;
    // Runs `script` in the page and waits for its text value; "" when there is none.
    std::string evaluate(const std::string& script, std::chrono::milliseconds patience);
    // Lets the event loop run for a while: the page's scripts, loads and the SDK's callbacks go on.
    void pause(std::chrono::milliseconds length);

    const Toolkit& toolkit_;
    std::shared_ptr<veltrane::ui::ViewController> appScreen_;
};

}  // namespace demo
