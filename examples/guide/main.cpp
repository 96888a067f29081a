// A merchant's app that takes one card payment on the SDK's hosted payment page, against the
// sandbox gateway running in the same process.
#include <veltrane/AppCoordinator.h>
#include <veltrane/Bundle.h>
#include <veltrane/Money.h>
#include <veltrane/Outcome.h>
#include <veltrane/platform/gtk.h>
#include <veltrane/sandbox/Sandbox.h>

#include <iostream>

// The SDK hands every result here: first a blank record (the page is up), then the page's own.
struct Checkout : veltrane::ProcessResultDelegate {
    void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> result) override {
        if (!result->retcode.empty()) outcome = std::move(result);
    }
    std::shared_ptr<veltrane::VeltraneReturnArgs> outcome;
};

int main() {
    if (!veltrane::gtk::install()) return 2;  // needs a display (xvfb-run gives one)
    veltrane::sandbox::Sandbox gateway;       // its test cards: docs/sandbox.md
    const auto appDir = std::filesystem::temp_directory_path() / "veltrane-guide-app";
    gateway.writeConfiguration(appDir);  // ToolKitConf.json for the sandbox's merchants
    veltrane::Bundle::setMain(appDir);

    auto screen = std::make_shared<veltrane::ui::ViewController>();  // the app's own screen
    auto window = std::make_shared<veltrane::ui::Window>();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();

    auto checkout = std::make_shared<Checkout>();
    veltrane::AppCoordinator coordinator;
    coordinator.delegate = checkout;
    const auto price = veltrane::Money::parse("15 TWD");
    veltrane::VeltraneParams order;
    order.storeID = "SANDBOX-TWD";
    order.orderNo = "GUIDE-1";            // a new one for every payment, a declined one's included
    order.amount = price->amountField();  // "1500": minor units
    order.transType = "1";
    order.depositFlag = "0";
    order.language = "2";  // the page in English
    order.queryFlag = "0";
    coordinator.show(order);

    // The customer types the card and presses Pay, or Cancel (which closes the page).
    veltrane::gtk::runUntil([&] { return checkout->outcome || !screen->presentedViewController(); },
                            std::chrono::minutes(10));
    if (!checkout->outcome) return 1;
    const auto outcome = veltrane::outcome(*checkout->outcome);  // from retcode alone
    std::cout << price->format() << ": " << veltrane::name(outcome) << ", card " << checkout->outcome->MaskPan
              << "\n";
    // What the customer reads, in the page's language; the code's meaning is for the developer's log.
    std::cout << veltrane::customerMessage(outcome, veltrane::VeltraneParams::Language::English) << "\n";
    if (outcome != veltrane::Outcome::approved)
        std::cerr << veltrane::describe(checkout->outcome->retcode) << "\n";
    return outcome == veltrane::Outcome::approved ? 0 : 1;
}
