// A merchant app's process for the kill-point tests: it pays once through the coordinator, the
// asynchronous authorization or the hosted page (headless), or recovers the journal, and reports on its
// standard output, one line each: "stopped" when it reached its stop point (where it then waits to be
// killed), "delivered RETCODE" for a payment's record, "recovered ORDERNO RETCODE" for each recovered entry.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "veltrane/AppCoordinator.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Bundle.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/ViewController.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/platform/headless.h"

namespace {

using namespace veltrane;

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

[[noreturn]] void stopHere() {
    report("stopped");
    for (;;) ::pause();
}

// The default transport, with a stop before the first request goes out or after its reply came.
class StoppingTransport : public http::Transport {
public:
    explicit StoppingTransport(std::string stop) : stop_(std::move(stop)) {}
    http::Result post(std::string_view url, std::string_view body, std::string_view contentType) override {
        if (stop_ == "before-send") stopHere();
        auto result = next_.post(url, body, contentType);
        if (stop_ == "after-reply") stopHere();
        return result;
    }

private:
    std::string stop_;
    http::CurlTransport next_;
};

class Reporter : public ProcessResultDelegate {
public:
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        if (const auto recovered = std::dynamic_pointer_cast<RecoveredPayment>(result)) {
            report("recovered " + recovered->entry.orderNo + " " + recovered->retcode);
        } else {
            report("delivered " + result->retcode);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Pays once, or recovers the journal, for the kill-point tests."};
    std::string conf, journal, path = "coordinator", stop = "none", order, cardNumber, e60;
    bool recover = false;
    app.add_option("--conf", conf, "the app bundle with ToolKitConf.json")->required();
    app.add_option("--journal", journal, "the recovery journal's directory")->required();
    app.add_flag("--recover", recover, "recover the journal instead of paying");
    app.add_option("--path", path, "coordinator, async (authAsync) or page");
    app.add_option("--stop", stop, "none, before-send or after-reply");
    app.add_option("--order", order, "the order number");
    app.add_option("--card", cardNumber, "the card number");
    app.add_option("--e60", e60, "the sandbox's triggers");
    CLI11_PARSE(app, argc, argv);

    console::setLevel(console::Level::off);
    Bundle::setMain(conf);
    AppCoordinator::setJournalDirectory(journal);
    http::installTransport(std::make_shared<StoppingTransport>(stop));
    const auto reporter = std::make_shared<Reporter>();

    AppCoordinator coordinator;
    coordinator.delegate = reporter;
    if (recover) {
        coordinator.recoverPayments();
        return 0;
    }
    if (path == "coordinator" || path == "async") {
        VeltraneParams request;
        request.storeID = "SANDBOX-USD";
        request.orderNo = order;
        request.amount = "1500";
        request.currency = "USD";
        request.transType = "1";
        request.depositFlag = "0";
        request.queryFlag = "0";
        request.creditCard = cardNumber;
        request.expiration = "2912";
        request.cvc = "8642";
        request.e60 = e60;
        if (path == "coordinator") {
            coordinator.payWithTrxToken(request);
            return 0;
        }
        // The completion runs on this, the main thread, while it drives the headless backend.
        bool done = false;
        authAsync(request, [&](std::shared_ptr<VeltraneReturnArgs> result) {
            reporter->getProcessResult(std::move(result));
            done = true;
        });
        const bool delivered = headless::runUntil([&] { return done; }, std::chrono::minutes(2));
        // Leaves at once, as a killed app would: the SDK's worker threads live to the end of the
        // process, and OpenSSL's per-thread state with them, which a leak check would report.
        std::_Exit(delivered ? 0 : 5);
    }
    // The hosted page's data message has no E60: the page posts only its own fields.
    headless::install();
    setDelegate2(reporter);
    const auto root = std::make_shared<ui::ViewController>();
    const auto page = std::make_shared<ViewController>();
    root->present(page, false);
    const std::string message =
        "trxType=1&merid=SANDBOX-TWD&amount=1500&orderNumber=" + order + "&card=" + cardNumber +
        "&expiration=2912&cvc=8642&currency=TWD&depositFlag=0&trxTokenFlag=0&queryFlag=0";
    return headless::postScriptMessage(*page->webView(), "ToApp", web::ScriptValue::fromText(message)) ? 0
                                                                                                       : 4;
}
