// The app's own test: its store's payments on the real payment page in Qt WebEngine, against the
// sandbox command serving the store IDs of the app's merchant file, with the sandbox component's
// customer typing. Run by CTest as `payment-test SANDBOX_COMMAND MERCHANTS_FILE`; exits 0 when every
// payment went as expected.
#include <veltrane/AppCoordinator.h>
#include <veltrane/Bundle.h>
#include <veltrane/Money.h>
#include <veltrane/Outcome.h>
#include <veltrane/RecoveredPayment.h>
#include <veltrane/platform/qt.h>
#include <veltrane/sandbox/Customer.h>
#include <veltrane/sandbox/Sandbox.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sandbox = veltrane::sandbox;

// `veltrane-sandbox --merchants FILE --conf-dir DIR`, running until destroyed. Its last line at
// start-up says it serves: "ready VerifyReqURL=... OtherReqURL=...".
class SandboxCommand {
public:
    SandboxCommand(const std::string& command, const std::string& merchants,
                   const std::filesystem::path& confDir) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> arguments{command, "--merchants", merchants, "--conf-dir", confDir.string()};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, command.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    ~SandboxCommand() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) fclose(output_);
    }
    SandboxCommand(const SandboxCommand&) = delete;
    SandboxCommand& operator=(const SandboxCommand&) = delete;

    // Reads its output up to the ready line; false when it ended first.
    bool waitUntilReady() {
        char line[4096];
        while (output_ != nullptr && fgets(line, sizeof line, output_) != nullptr) {
            if (std::string_view(line).starts_with("ready VerifyReqURL=")) return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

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
    std::optional<veltrane::Outcome> outcome;  // none: the customer closes the page, and no record comes
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: payment-test SANDBOX_COMMAND MERCHANTS_FILE\n";
        return 2;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (!veltrane::qt::install()) return 2;
    const auto appDir =
        std::filesystem::temp_directory_path() / ("payment-test-qt-" + std::to_string(getpid()));
    SandboxCommand gateway(argv[1], argv[2], appDir);
    if (!gateway.waitUntilReady()) {
        std::cerr << "the sandbox did not start\n";
        return 2;
    }
    veltrane::Bundle::setMain(appDir);
    const auto merchants = sandbox::readMerchants(argv[2]);
    const std::string store = merchants.front().merchantId;
    std::cout << "page template from " << veltrane::Bundle::sdk().bundlePath().string() << "\n";

    // The app's own main window, adopted: the page opens window-modal over it.
    QMainWindow shop;
    shop.resize(900, 700);
    shop.show();
    const auto window = veltrane::qt::adoptWindow(shop);
    window->makeKeyAndVisible();
    const auto screen = window->rootViewController();
    sandbox::EngineCustomer customer(screen, veltrane::qt::runUntil);

    const auto order = [&](int number) {
        veltrane::VeltraneParams request;
        request.storeID = store;
        request.orderNo = "QT-" + std::to_string(getpid()) + "-" + std::to_string(number);
        request.amount = veltrane::Money::parse("15 " + merchants.front().currency)->amountField();
        request.transType = "1";
        request.depositFlag = "0";
        request.language = "2";
        request.queryFlag = "0";
        return request;
    };
    int failures = 0;
    const auto report = [&](bool went, std::string_view what) {
        std::cout << (went ? "ok   " : "FAIL ") << what << "\n";
        failures += went ? 0 : 1;
    };

    const Payment payments[] = {
        {"approved", sandbox::card::kApprove, veltrane::Outcome::approved},
        {"declined", sandbox::card::kDecline, veltrane::Outcome::declined},
        {"closed by the customer", sandbox::card::kApprove, std::nullopt},
    };
    int number = 0;
    for (const auto& payment : payments) {
        auto checkout = std::make_shared<Checkout>();
        veltrane::AppCoordinator coordinator;
        coordinator.delegate = checkout;
        std::vector<veltrane::Outcome> ended;  // the page-end notices: one per page, however it ended
        coordinator.pageEnded = [&](veltrane::Outcome outcome) { ended.push_back(outcome); };
        auto request = order(++number);
        coordinator.show(request);

        bool went = customer.waitForPage(30s);
        const auto page = screen->presentedViewController();
        went = went && page && veltrane::qt::isShownModally(*page) && shop.isVisible();
        if (went && payment.outcome) {
            went = customer.typeCard(payment.card, "1230", "123") && customer.pressPay();
        } else if (went) {
            went = customer.pressCancel();
        }
        went = went && customer.waitUntilPageIsGone(60s) &&
               veltrane::qt::runUntil([&] { return !ended.empty(); }, 30s);
        went = went && ended == std::vector{payment.outcome.value_or(veltrane::Outcome::cancelled)};
        if (payment.outcome) {
            went = went && checkout->records.size() == 1 &&
                   veltrane::outcome(*checkout->records.front()) == *payment.outcome;
        } else {
            went = went && checkout->records.empty();
        }
        report(went, payment.name);
    }

    // A wallet payment authorized at the gateway whose reply is lost on the way: the app cannot know,
    // and the payment's journal entry stays.
    auto recovery = std::make_shared<Checkout>();
    veltrane::AppCoordinator coordinator;
    coordinator.delegate = recovery;
    auto lost = order(++number);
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
    veltrane::qt::runUntil([&] { return recovering.isDelivered(); }, 60s);
    const auto recovered =
        recovery->records.size() == 1
            ? std::dynamic_pointer_cast<veltrane::RecoveredPayment>(recovery->records.front())
            : nullptr;
    report(recovered && recovered->entry.orderNo == lostOrder &&
               veltrane::outcome(*recovered) == veltrane::Outcome::recovered,
           "recovery at start-up");
    auto status = order(0);
    status.orderNo = lostOrder;
    status.transType = "7";
    coordinator.query(status);
    report(
        recovery->records.size() == 2 && recovery->records.back()->orderstatus == sandbox::status::kReversed,
        "the lost order stands reversed at the gateway");

    std::filesystem::remove_all(appDir);
    return failures == 0 ? 0 : 1;
}
