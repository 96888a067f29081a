// The sandbox component's headless customer paying through AppCoordinator::show: approved, a
// challenge approved and declined, and a cancelled page, with the records the app's delegate gets.
#include <gtest/gtest.h>

#include "SandboxApp.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Bundle.h"
#include "veltrane/Outcome.h"
#include "veltrane/platform/headless.h"
#include "veltrane/sandbox/Customer.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Stands in for the app's delegate and keeps the latest record that has a retcode. One with an
// empty retcode is ignored, so outcome stays null when the customer cancels.
struct Checkout : ProcessResultDelegate {
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        if (!result->retcode.empty()) outcome = std::move(result);
    }
    std::shared_ptr<VeltraneReturnArgs> outcome;
};

// Sets up a visible window with a root screen, over which the coordinator presents the payment
// page. The customer is built on that same screen and acts on the page as a person would.
class HeadlessCustomer : public test::SandboxAppTest {
protected:
    HeadlessCustomer() {
        headless::install();
        Bundle::setSdk(VELTRANE_RESOURCES_DIR);
        window_->setRootViewController(screen_);
        window_->makeKeyAndVisible();
        coordinator_.delegate = checkout_;
    }
    // Bundle's SDK path is global to the process, so it is put back for the tests that follow.
    ~HeadlessCustomer() override { Bundle::setSdk(previousSdk_); }

    void show(const std::string& orderNo) {
        auto order = test::sandboxOrder(test::kSandboxMerchant, orderNo);
        order.language = "2";
        coordinator_.show(order);
    }

    // Initialized before the constructor body replaces the SDK bundle, so it holds the path that
    // was set earlier.
    std::filesystem::path previousSdk_ = Bundle::sdk().bundlePath();
    std::shared_ptr<ui::ViewController> screen_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>();
    std::shared_ptr<Checkout> checkout_ = std::make_shared<Checkout>();
    AppCoordinator coordinator_;
    // Built from screen_, which must therefore be declared above it.
    std::unique_ptr<sandbox::Customer> customer_ = sandbox::headlessCustomer(screen_);
};

TEST_F(HeadlessCustomer, PaysAnswersTheChallengeAndCancels) {
    const struct {
        const char* name;
        std::string_view card;
        std::optional<bool> approveChallenge;  // none: no challenge page
        Outcome outcome;
        std::string_view status;  // the order at the sandbox afterwards
    } cases[] = {
        {"approved", sandbox::card::kApprove, std::nullopt, Outcome::approved, sandbox::status::kAuthorized},
        {"declined", sandbox::card::kDecline, std::nullopt, Outcome::declined, sandbox::status::kDeclined},
        {"challenge approved", sandbox::card::kChallenge, true, Outcome::approved,
         sandbox::status::kAuthorized},
        {"challenge declined", sandbox::card::kChallenge, false, Outcome::declined,
         sandbox::status::kDeclined},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's record, which would otherwise satisfy the check below even if
        // nothing was delivered.
        checkout_->outcome.reset();
        // The ledger is shared by all rows, so each one pays under its own number: HEADLESS-1 to
        // HEADLESS-4.
        const std::string orderNo = "HEADLESS-" + std::to_string(++number);
        show(orderNo);
        ASSERT_TRUE(customer_->waitForPage(10s));
        ASSERT_TRUE(customer_->typeCard(c.card, "1230", test::kSandboxCvc));
        ASSERT_TRUE(customer_->pressPay());
        // Tests whether an answer is given and not what it is: false still enters here and
        // declines the challenge, while nullopt skips it.
        if (c.approveChallenge) {
            ASSERT_TRUE(customer_->answerChallenge(*c.approveChallenge, 10s));
        }
        // The record and the ledger are read only after the page has closed, when the payment has
        // run its course.
        ASSERT_TRUE(customer_->waitUntilPageIsGone(10s));
        ASSERT_TRUE(checkout_->outcome);
        // Compared by name so that a failure prints readable outcomes, with the retcode beside
        // them.
        EXPECT_EQ(name(outcome(*checkout_->outcome)), name(c.outcome)) << checkout_->outcome->retcode;
        const auto order = sandbox_.order(test::kSandboxMerchant, orderNo);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->status, c.status);
        // For a 16-digit card, substr(12) leaves the last four digits, so 4562100000000018 becomes
        // 456210******0018.
        EXPECT_EQ(order->maskedCard,
                  std::string(c.card.substr(0, 6)) + "******" + std::string(c.card.substr(12)));
    }

    // The fourth row left a record behind, which would make the cancelled page look as if it had
    // delivered one.
    checkout_->outcome.reset();
    show("HEADLESS-CANCEL");
    ASSERT_TRUE(customer_->waitForPage(10s));
    ASSERT_TRUE(customer_->pressCancel());
    ASSERT_TRUE(customer_->waitUntilPageIsGone(10s));
    // Cancelling gives the app no record with a retcode, and the next check shows that no order
    // reached the ledger.
    EXPECT_FALSE(checkout_->outcome);
    EXPECT_FALSE(sandbox_.order(test::kSandboxMerchant, "HEADLESS-CANCEL"));
    // Checked last, so the captured console covers the payments as well as the cancelled page.
    test::expectCardDataMasked(
        console_, {std::string(sandbox::card::kApprove), std::string(sandbox::card::kChallenge)});
}

}  // namespace
}  // namespace veltrane
