// A merchant's Qt widgets app that takes one card payment on the SDK's hosted payment page, against
// the sandbox gateway running in the same process.
#include <veltrane/AppCoordinator.h>
#include <veltrane/Bundle.h>
#include <veltrane/Money.h>
#include <veltrane/Outcome.h>
#include <veltrane/RecoveredPayment.h>
#include <veltrane/console.h>
#include <veltrane/platform/qt.h>
#include <veltrane/sandbox/Sandbox.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <iostream>

// The SDK hands every result here: what recovery found, a blank record (the page is up), then the
// page's own.
struct Checkout : veltrane::ProcessResultDelegate {
    void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> result) override {
        if (const auto recovered = std::dynamic_pointer_cast<veltrane::RecoveredPayment>(result)) {
            std::cout << "order " << recovered->entry.orderNo
                      << " of an earlier run: " << veltrane::name(veltrane::outcome(*recovered)) << "\n";
        } else if (!result->retcode.empty()) {
            outcome = std::move(result);
        }
    }
    std::shared_ptr<veltrane::VeltraneReturnArgs> outcome;
};

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // before the application, for Qt WebEngine
    QApplication app(argc, argv);
    if (!veltrane::qt::install()) return 2;                       // needs a display (xvfb-run gives one)
    veltrane::console::setLevel(veltrane::console::Level::warn);  // a release build: only what needs a person
    veltrane::sandbox::Sandbox gateway;                           // its test cards: docs/sandbox.md
    const auto appDir = std::filesystem::temp_directory_path() / "veltrane-guide-qt-app";
    gateway.writeConfiguration(appDir);  // ToolKitConf.json for the sandbox's merchants
    veltrane::Bundle::setMain(appDir);

    QMainWindow shop;  // the app's own main window
    shop.setWindowTitle("Shop");
    shop.setCentralWidget(new QLabel("Paying 15 TWD..."));
    shop.resize(900, 700);
    shop.show();
    // The SDK's window for it: the page opens window-modal over the shop, which stays the app's.
    const auto window = veltrane::qt::adoptWindow(shop);
    window->makeKeyAndVisible();
    const auto screen = window->rootViewController();

    auto checkout = std::make_shared<Checkout>();
    veltrane::AppCoordinator coordinator;
    coordinator.delegate = checkout;
    // At start-up, without blocking: settles what an earlier run left in flight; its records come
    // to the delegate on the main thread.
    const auto recovery = coordinator.recoverPaymentsAsync();
    const auto price = veltrane::Money::parse("15 TWD");
    veltrane::VeltraneParams order;
    order.storeID = "SANDBOX-TWD";
    order.orderNo = "GUIDE-QT-1";         // a new one for every payment, a declined one's included
    order.amount = price->amountField();  // "1500": minor units
    order.transType = "1";
    order.depositFlag = "0";
    order.language = "2";  // the page in English
    order.queryFlag = "0";
    // Told once, on the main thread, however the page ends: paid, declined, closed by the customer.
    coordinator.pageEnded = [&](veltrane::Outcome outcome) {
        // The customer reads a short text in the page's language; the developer's log gets the code's.
        std::cout << price->format() << ": "
                  << veltrane::customerMessage(outcome, veltrane::VeltraneParams::Language::English) << "\n";
        if (checkout->outcome && outcome != veltrane::Outcome::approved)
            std::cerr << veltrane::describe(checkout->outcome->retcode) << "\n";
        app.exit(outcome == veltrane::Outcome::approved ? 0 : 1);
    };
    coordinator.show(order);
    if (!screen->presentedViewController()) return 1;  // no page: the delegate has the check's record
    return app.exec();  // the customer types the card and presses Pay, or closes the page
}
