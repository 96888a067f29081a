#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "veltrane/export.h"
#include "veltrane/platform/ui.h"
#include "veltrane/platform/web.h"

// A customer for a merchant's tests: plays the person in front of the SDK's hosted payment page
// (the page AppCoordinator::show presents over the app's screen) and the sandbox's challenge page.
// Made for each toolkit backend; the app's test runs the same steps on any of them. Main thread only.
namespace veltrane::sandbox {

// The payment page's elements and the sandbox's challenge buttons, by id: a stable contract for a
// merchant who writes their own template (docs/pages.md).
namespace element {
inline constexpr std::string_view kCardNumber = "card-number";
inline constexpr std::string_view kCardExpiry = "card-expiry";  // typed as MMYY; the page posts YYMM
inline constexpr std::string_view kCardCvc = "card-cvc";        // inside "cvc-field", hidden unless asked for
inline constexpr std::string_view kCvcField = "cvc-field";
inline constexpr std::string_view kPay = "pay";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kApprove = "approve";  // the sandbox's challenge page
inline constexpr std::string_view kDecline = "decline";
}  // namespace element

class VELTRANE_EXPORT Customer {
public:
    virtual ~Customer() = default;

    // Waits until the SDK's payment page is presented over the app's screen and ready to type in.
    virtual bool waitForPage(std::chrono::milliseconds patience) = 0;
    // Types the card into the page: its number, its expiry as MMYY (as a person types it) and its
    // security code, which is left out when the page does not ask for one.
    virtual bool typeCard(std::string_view number, std::string_view expiry, std::string_view cvc) = 0;
    virtual bool pressPay() = 0;
    // Cancel closes the page; the app gets no record for it.
    virtual bool pressCancel() = 0;
    // Waits for the gateway's challenge page (after Pay with a challenge card) and presses Approve
    // or Decline there.
    virtual bool answerChallenge(bool approve, std::chrono::milliseconds patience) = 0;
    // Waits until no page is presented over the app's screen.
    virtual bool waitUntilPageIsGone(std::chrono::milliseconds patience) = 0;
};

// Runs the toolkit's main loop until `done` or `timeout`, saying what `done` said last.
using RunUntil = std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds timeout)>;

// A customer in a real web engine: types key by key into the page's own fields through its script
// events and clicks its buttons, as a person would. `runUntil` is the backend's main loop:
// `veltrane::gtk::runUntil` for the gtk backend, `veltrane::qt::runUntil` for the qt one.
class VELTRANE_EXPORT EngineCustomer : public Customer {
public:
    EngineCustomer(std::shared_ptr<ui::ViewController> appScreen, RunUntil runUntil);

    bool waitForPage(std::chrono::milliseconds patience) override;
    bool typeCard(std::string_view number, std::string_view expiry, std::string_view cvc) override;
    bool pressPay() override;
    bool pressCancel() override;
    bool answerChallenge(bool approve, std::chrono::milliseconds patience) override;
    bool waitUntilPageIsGone(std::chrono::milliseconds patience) override;

    // By CSS selector, for steps of a test's own:
    // waits until a page is presented and `selector` matches an element of the document loaded;
    bool waitForElement(std::string_view selector, std::chrono::milliseconds patience);
    // types `text` one character at a time with key and input events (a page that cancels a
    // keydown keeps the character out, as it would);
    bool type(std::string_view selector, std::string_view text);
    // whether the element is there and not hidden;
    bool shows(std::string_view selector);
    // whether it says it is busy (aria-busy "true"), as Pay does while the payment is processed;
    bool seesBusy(std::string_view selector, std::chrono::milliseconds patience);
    // clicks it.
    bool press(std::string_view selector);

    [[nodiscard]] bool pageIsUp() const;

private:
    // Runs `script` in the page and waits for its text value; "" when there is none.
    std::string evaluate(const std::string& script, std::chrono::milliseconds patience);
    void pause(std::chrono::milliseconds length);

    std::shared_ptr<ui::ViewController> appScreen_;
    RunUntil runUntil_;
};

// A customer with the headless backend, which has no engine: posts the data message (or "close")
// that the page posts for what was typed, fetches the gateway's challenge page over HTTP and
// answers it, and hands the return page's result to the SDK as the page's returnRST() would.
VELTRANE_EXPORT std::unique_ptr<Customer> headlessCustomer(std::shared_ptr<ui::ViewController> appScreen);

// The web view of the page controller presented over `appScreen`, or none.
VELTRANE_EXPORT std::shared_ptr<web::WebView> presentedPage(const ui::ViewController& appScreen);

}  // namespace veltrane::sandbox
