// A merchant app's process for the outcome tests: it runs one payment flow against the sandbox, or
// recovers the journal, and reports on its standard output, one line each: "delivered RETCODE" for
// every record of a payment, "recovered ORDERNO RETCODE ORDERSTATUS APPROVEDBEFORE" for every
// recovered entry, and "stopped" when it reached its stop point, where it then waits to be killed.
// An asynchronous payment runs on the exchange engine: its stops at the exchange are the test's, at
// a proxy in front of the gateway.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "veltrane/AppCoordinator.h"
#include "veltrane/AsyncOperation.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/ViewController.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/platform/headless.h"

namespace {

using namespace veltrane;
using namespace std::chrono_literals;

constexpr std::string_view kApprove = "4562100000000018";
constexpr std::string_view kDecline = "4562100000000026";
constexpr std::string_view kChallenge = "4562100000000034";

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

[[noreturn]] void stopHere() {
    report("stopped");
    for (;;) ::pause();
}

// Where the process stops to be killed.
struct Stop {
    std::string point = "none";  // before-send, durable, after-send, in-delegate, after-settle, none
    int attempt = 1;  // the authorization (before-send, durable, after-send) or the record (in-delegate)
};

// The default transport, stopping around the stop's authorization: before it goes out, or once the
// gateway has answered it and before the SDK learns the answer.
class StoppingTransport : public http::Transport {
public:
    explicit StoppingTransport(Stop stop) : stop_(std::move(stop)) {}
    http::Result post(std::string_view url, std::string_view body, std::string_view contentType) override {
        const bool authorization = url.ends_with("/verify") && ++authorizations_ == stop_.attempt;
        if (authorization && stop_.point == "before-send") stopHere();
        // What the default transport does once connected: wait for the entry to be durable.
        if (authorization && stop_.point == "durable" && http::exchangeMaySend()) stopHere();
        auto result = next_.post(url, body, contentType);
        if (authorization && stop_.point == "after-send") stopHere();
        return result;
    }

    // The default transport's own: the journal entry is written while it connects.
    [[nodiscard]] bool asksBeforeSending() const override { return true; }

private:
    Stop stop_;
    int authorizations_ = 0;
    http::CurlTransport next_;
};

class Reporter : public ProcessResultDelegate {
public:
    explicit Reporter(Stop stop) : stop_(std::move(stop)) {}
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        if (const auto recovered = std::dynamic_pointer_cast<RecoveredPayment>(result)) {
            report("recovered " + recovered->entry.orderNo + " " + recovered->retcode + " " +
                   recovered->orderstatus + " " + (recovered->approvedBefore ? "1" : "0"));
            return;
        }
        report("delivered " + result->retcode);
        // The app has the record and dies in its delegate, before the SDK settles anything.
        if (++records_ == stop_.attempt && stop_.point == "in-delegate") stopHere();
    }

private:
    Stop stop_;
    int records_ = 0;
};

struct Payment {
    std::string conf;
    std::string order;
    std::string sandbox;  // the sandbox's base address, for the cardholder's answer to a challenge
};

std::string pageMessage(const Payment& payment, std::string_view cardNumber) {
    return "trxType=1&merid=SANDBOX-TWD&amount=1500&orderNumber=" + payment.order +
           "&card=" + std::string(cardNumber) +
           "&expiration=2912&cvc=8642&currency=TWD&depositFlag=0&trxTokenFlag=0&queryFlag=0";
}

VeltraneParams directOrder(const Payment& payment, std::string_view cardNumber) {
    VeltraneParams request;
    request.storeID = "SANDBOX-USD";
    request.orderNo = payment.order;
    request.amount = "1500";
    request.currency = "USD";
    request.transType = "1";
    request.depositFlag = "0";
    request.queryFlag = "0";
    request.creditCard = cardNumber;
    request.expiration = "2912";
    request.cvc = "8642";
    return request;
}

// A hosted page presented over the root, as the coordinator presents it.
class Pages {
public:
    std::shared_ptr<ViewController> open() {
        root_->dismiss(false);
        auto page = std::make_shared<ViewController>();
        root_->present(page, false);
        return page;
    }
    static bool post(ViewController& page, const std::string& message) {
        return headless::postScriptMessage(*page.webView(), "ToApp", web::ScriptValue::fromText(message));
    }

private:
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
};

// The cardholder approves the challenge the page was sent to, and the return page reports it.
bool approveChallenge(const Payment& payment, ViewController& page) {
    const auto loads = headless::loads(*page.webView());
    if (loads.empty() || !loads.back().request) return false;
    const std::string address = loads.back().request->absoluteString();
    const auto at = address.find("checktoken=");
    if (at == std::string::npos) return false;
    http::CurlTransport transport;
    const auto answer = transport.post(payment.sandbox + "/challenge", address.substr(at) + "&answer=approve",
                                       "application/x-www-form-urlencoded");
    const auto returnPage = web::URL::fromString(payment.sandbox + "/returnURL.jsp?" + address.substr(at));
    return returnPage && headless::finishNavigation(*page.webView(), *returnPage) &&
           headless::answerScriptEvaluation(*page.webView(),
                                            web::ScriptValue::fromText("retcode=00&resultCode=approved"));
}

// The asynchronous flows run on the exchange engine, which only the default transport has.
bool onTheEngine(std::string_view flow) {
    return flow == "async" || flow == "cancelled";
}

// The stops the test makes at its proxy before the gateway: the request on its way, or answered.
bool stoppedByTheGateway(const Stop& stop) {
    return stop.point == "durable" || stop.point == "after-send";
}

// Runs one flow; false when the harness itself failed.
bool pay(const std::string& flow, const Stop& stop, const Payment& payment, AppCoordinator& coordinator,
         const std::shared_ptr<Reporter>& reporter) {
    Pages pages;
    if (flow == "page") return Pages::post(*pages.open(), pageMessage(payment, kApprove));
    if (flow == "challenge") {
        const auto page = pages.open();
        return Pages::post(*page, pageMessage(payment, kChallenge)) && approveChallenge(payment, *page);
    }
    if (flow == "abandon") {
        const auto page = pages.open();
        return Pages::post(*page, pageMessage(payment, kChallenge)) && Pages::post(*page, "close");
    }
    if (flow == "retry-decline") {
        return Pages::post(*pages.open(), pageMessage(payment, kDecline)) &&
               Pages::post(*pages.open(), pageMessage(payment, kApprove));
    }
    if (flow == "retry-abandon") {
        const auto first = pages.open();
        return Pages::post(*first, pageMessage(payment, kChallenge)) && Pages::post(*first, "close") &&
               Pages::post(*pages.open(), pageMessage(payment, kApprove));
    }
    if (flow == "two-in-one") {
        // A challenge, then the same order again from the same page: dropped, one page is one payment.
        const auto page = pages.open();
        return Pages::post(*page, pageMessage(payment, kChallenge)) &&
               Pages::post(*page, pageMessage(payment, kApprove));
    }
    if (flow == "declined" || flow == "token" || flow == "wallet") {
        VeltraneParams request = directOrder(payment, flow == "declined" ? kDecline : kApprove);
        if (flow == "wallet") {
            coordinator.payWithApplePay(request);
        } else {
            coordinator.payWithTrxToken(request);
        }
        return true;
    }
    if (flow == "async" || flow == "cancelled") {
        VeltraneParams request = directOrder(payment, kApprove);
        // Cancelled while the gateway holds the order and is yet to answer.
        if (flow == "cancelled") request.e60 = "delay:2000";
        bool done = false;
        const auto operation = authAsync(request, [&](std::shared_ptr<VeltraneReturnArgs> result) {
            reporter->getProcessResult(std::move(result));
            done = true;
        });
        // Stopped at the gateway's side, the process dies before a cancel could matter; an earlier
        // one would keep the request from ever getting there.
        if (flow == "cancelled" && !stoppedByTheGateway(stop)) operation.cancel();
        return headless::runUntil([&] { return done; }, 2min);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Pays through one flow, or recovers the journal, for the outcome tests."};
    Payment payment;
    std::string journal, flow;
    Stop stop;
    bool recover = false;
    app.add_option("--conf", payment.conf, "the app bundle with ToolKitConf.json")->required();
    app.add_option("--journal", journal, "the recovery journal's directory")->required();
    app.add_flag("--recover", recover, "recover the journal instead of paying");
    app.add_option("--flow", flow, "the payment flow");
    app.add_option("--stop", stop.point,
                   "before-send, durable, after-send, in-delegate, after-settle or none");
    app.add_option("--attempt", stop.attempt, "the authorization or the record the stop is at");
    app.add_option("--order", payment.order, "the order number");
    app.add_option("--sandbox", payment.sandbox, "the sandbox's base address");
    CLI11_PARSE(app, argc, argv);

    console::setLevel(console::Level::off);
    Bundle::setMain(payment.conf);
    AppCoordinator::setJournalDirectory(journal);
    if (onTheEngine(flow)) {
        // The default transport, so that the payment waits on the exchange engine: the stops of the
        // exchange are the gateway's side's (the test's proxy), and before-send is before the client.
        if (stop.point == "before-send")
            installClientFactory([]() -> std::unique_ptr<Veltrane> { stopHere(); });
    } else {
        http::installTransport(std::make_shared<StoppingTransport>(stop));
    }
    headless::install();
    const auto reporter = std::make_shared<Reporter>(stop);
    setDelegate2(reporter);

    AppCoordinator coordinator;
    coordinator.delegate = reporter;
    if (recover) {
        coordinator.recoverPayments();
        return 0;
    }
    const bool ran = pay(flow, stop, payment, coordinator, reporter);
    if (stop.point == "after-settle") stopHere();
    // Leaves at once, as a killed app would: the SDK's worker threads live to the end of the
    // process, and OpenSSL's per-thread state with them, which a leak check would report.
    std::_Exit(ran ? 0 : 4);
}
