// The app's own test: its store's payments on the real payment page, against a sandbox that
// serves the store IDs of the app's merchant file, with the sandbox component's customer typing.
// Run by CTest as `payment-test MERCHANTS_FILE`; exits 0 when every payment went as expected.
#include <veltrane/AppCoordinator.h>
#include <veltrane/Bundle.h>
#include <veltrane/Money.h>
#include <veltrane/Outcome.h>
#include <veltrane/RecoveredPayment.h>
#include <veltrane/platform/gtk.h>
#include <veltrane/sandbox/Customer.h>
#include <veltrane/sandbox/Sandbox.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sandbox = veltrane::sandbox;

// Every record the coordinator hands the app, the blank notice left out.
struct Checkout : veltrane::ProcessResultDelegate {
    void getProcessResult(std::shared_ptr<veltrane::VeltraneReturnArgs> result) override {
        if (!result->retcode.empty()) records.push_back(std::move(result));
    }
    std::vector<std::shared_ptr<veltrane::VeltraneReturnArgs>> records;
};

struct Payment {
    const char* name;
    std::string_view card;
    std::optional<bool> approveChallenge;      // none: the card needs no challenge
    std::optional<veltrane::Outcome> outcome;  // none: the customer cancels, and no record comes
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: payment-test MERCHANTS_FILE\n";
        return 2;
    }
    if (!veltrane::gtk::install()) return 2;
    sandbox::Options options;
    options.merchants = sandbox::readMerchants(argv[1]);  // the store IDs of the app's own file
    const std::string store = options.merchants.front().merchantId;
    sandbox::Sandbox gateway(options);
    const auto appDir = std::filesystem::temp_directory_path() / ("payment-test-" + std::to_string(getpid()));
    gateway.writeConfiguration(appDir);
    veltrane::Bundle::setMain(appDir);
    std::cout << "page template from " << veltrane::Bundle::sdk().bundlePath().string() << "\n";

    // The app's own main window, adopted: the page opens modal over it.
    GtkWidget* shop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(shop), 900, 700);
    gtk_widget_show(shop);
    const auto window = veltrane::gtk::adoptWindow(GTK_WINDOW(shop));
    window->makeKeyAndVisible();
    const auto screen = window->rootViewController();
    sandbox::EngineCustomer customer(screen, veltrane::gtk::runUntil);

    const Payment payments[] = {
        {"approved", sandbox::card::kApprove, std::nullopt, veltrane::Outcome::approved},
        {"approved on the challenge page", sandbox::card::kChallenge, true, veltrane::Outcome::approved},
        {"declined", sandbox::card::kDecline, std::nullopt, veltrane::Outcome::declined},
        {"cancelled", sandbox::card::kApprove, std::nullopt, std::nullopt},
    };
    int failures = 0;
    const auto report = [&](bool went, std::string_view what) {
        std::cout << (went ? "ok   " : "FAIL ") << what << "\n";
        failures += went ? 0 : 1;
    };
    int number = 0;
    for (const auto& payment : payments) {
        auto checkout = std::make_shared<Checkout>();
        veltrane::AppCoordinator coordinator;
        coordinator.delegate = checkout;
        std::vector<veltrane::Outcome> ended;  // the page-end notices: one per page, however it ended
        coordinator.pageEnded = [&](veltrane::Outcome outcome) { ended.push_back(outcome); };
        veltrane::VeltraneParams order;
        order.storeID = store;
        order.orderNo = "TEST-" + std::to_string(getpid()) + "-" + std::to_string(++number);
        order.amount = veltrane::Money::parse("15 " + options.merchants.front().currency)->amountField();
        order.transType = "1";
        order.depositFlag = "0";
        order.language = "2";
        order.queryFlag = "0";
        coordinator.show(order);

        bool went = customer.waitForPage(30s);
        const auto page = screen->presentedViewController();
        went = went && page && veltrane::gtk::isShownModally(*page) && gtk_widget_get_visible(shop);
        if (went && payment.outcome) {
            went = customer.typeCard(payment.card, "1230", "123") && customer.pressPay() &&
                   (!payment.approveChallenge || customer.answerChallenge(*payment.approveChallenge, 30s));
        } else if (went) {
            went = customer.pressCancel();
        }
        went = went && customer.waitUntilPageIsGone(60s) &&
               veltrane::gtk::runUntil([&] { return !ended.empty(); }, 30s);
        went = went && ended == std::vector{payment.outcome.value_or(veltrane::Outcome::cancelled)};
        if (payment.outcome) {
            went = went && checkout->records.size() == 1 &&
                   veltrane::outcome(*checkout->records.front()) == *payment.outcome;
        } else {
            went = went && checkout->records.empty() && !gateway.order(store, order.orderNo);
        }
        report(went, payment.name);
    }

    // A wallet payment authorized at the gateway whose reply is lost on the way: the app cannot know,
    // and the payment's journal entry stays.
    auto recovery = std::make_shared<Checkout>();
    veltrane::AppCoordinator coordinator;
    coordinator.delegate = recovery;
    veltrane::VeltraneParams lost;
    lost.storeID = store;
    lost.orderNo = "TEST-" + std::to_string(getpid()) + "-lost";
    lost.amount = veltrane::Money::parse("15 " + options.merchants.front().currency)->amountField();
    lost.transType = "1";
    lost.depositFlag = "0";
    lost.e60 = "lostreset";
    const std::string lostOrder = lost.orderNo;
    coordinator.payWithApplePay(lost);
    report(recovery->records.size() == 1 &&
               veltrane::outcome(*recovery->records.front()) == veltrane::Outcome::unknown,
           "reply lost");
    recovery->records.clear();

    // At the next start-up, recovery settles it without blocking: found authorized, and reversed,
    // since the app was never told it was approved; the record comes on the main thread.
    const auto recovering = coordinator.recoverPaymentsAsync();
    veltrane::gtk::runUntil([&] { return recovering.isDelivered(); }, 60s);
    const auto recovered =
        recovery->records.size() == 1
            ? std::dynamic_pointer_cast<veltrane::RecoveredPayment>(recovery->records.front())
            : nullptr;
    report(recovered && recovered->entry.orderNo == lostOrder &&
               veltrane::outcome(*recovered) == veltrane::Outcome::recovered,
           "recovery at start-up");
    const auto ledger = gateway.order(store, lostOrder);
    report(ledger && ledger->status == sandbox::status::kReversed,
           "the lost order stands reversed at the gateway");
    std::filesystem::remove_all(appDir);
    gtk_widget_destroy(shop);
    return failures == 0 ? 0 : 1;
}
