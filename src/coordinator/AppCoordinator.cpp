#include "veltrane/AppCoordinator.h"

#include <utility>

#include "async/Async.h"
#include "journal/PaymentJournal.h"
#include "pages/PageTemplate.h"
#include "pages/ResultDelivery.h"
#include "veltrane/Bundle.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/ViewController.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

using internal::GatewayOperation;

enum class Authorizes { no, yes };

// The one procedure of the direct operations: a fresh client, the gateway operation, the delegate.
// The delegate is held for the call, so that it may let go of itself (or the app of the
// coordinator) while it runs. An authorization is journaled from before it is sent until its
// outcome has been delivered, and after that while the outcome is unknown.
void runDirect(const std::shared_ptr<ProcessResultDelegate>& delegate, std::string_view line,
               GatewayOperation operation, VeltraneParams& veltraneParams, Authorizes authorizes) {
    console::print(line);
    const auto operate = [&] {
        const auto client = makeClient();
        return ((*client).*operation)(veltraneParams);
    };
    auto attempt = authorizes == Authorizes::yes
                       ? internal::PaymentInFlight::authorize(veltraneParams, operate)
                       : internal::PaymentInFlight::Authorized{{}, operate()};
    attempt.payment.deliver(attempt.reply, [&] {
        // A copy: the delegate is held for its call, so a one-shot delegate may let go of itself.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        if (const auto receiver = delegate) receiver->getProcessResult(attempt.reply);
    });
}

// The same without blocking: the line here; the journal entry, the client and the operation on a
// worker, in the blocking order; the record to the delegate of the call's time on the main thread,
// and then the entry settled.
AsyncOperation startDirect(std::shared_ptr<ProcessResultDelegate> delegate, std::string_view line,
                           GatewayOperation operation, VeltraneParams veltraneParams, Authorizes authorizes) {
    console::print(line);
    ResultCompletion deliver = [delegate = std::move(delegate)](std::shared_ptr<VeltraneReturnArgs> result) {
        if (delegate) delegate->getProcessResult(std::move(result));
    };
    return internal::startGatewayOperation(
        nullptr, operation, std::move(veltraneParams), std::move(deliver),
        authorizes == Authorizes::yes ? internal::Journaled::yes : internal::Journaled::no);
}

std::string_view flagText(bool flag) {
    return flag ? "true" : "false";
}

}  // namespace

AppCoordinator::AppCoordinator() = default;
AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::payWithTrxToken(VeltraneParams& veltraneParams) {
    // Straight to auth: the app fills the request, and the client's own token checks do not run.
    runDirect(delegate, "pay with trxtoken", &Veltrane::auth, veltraneParams, Authorizes::yes);
}

void AppCoordinator::query(VeltraneParams& veltraneParams) {
    runDirect(delegate, "query order", &Veltrane::query, veltraneParams, Authorizes::no);
}

void AppCoordinator::payWithApplePay(VeltraneParams& veltraneParams) {
    runDirect(delegate, "pay with apple pay", &Veltrane::payWithApplePay, veltraneParams, Authorizes::yes);
}

void AppCoordinator::recoverPayments() {
    console::debug("recover payments");
    // Held for the call: the delegate may let go of itself while it runs.
    const auto receiver = delegate;
    internal::recoverPayments(receiver);
}

AsyncOperation AppCoordinator::recoverPaymentsAsync() {
    console::debug("recover payments");
    return internal::recoverPaymentsAsync(delegate);
}

std::filesystem::path AppCoordinator::journalDirectory() {
    return internal::journalDirectory();
}

std::filesystem::path AppCoordinator::setJournalDirectory(std::filesystem::path directory) {
    return internal::setJournalDirectory(std::move(directory));
}

AsyncOperation AppCoordinator::payWithTrxTokenAsync(VeltraneParams veltraneParams) {
    return startDirect(delegate, "pay with trxtoken", &Veltrane::auth, std::move(veltraneParams),
                       Authorizes::yes);
}

AsyncOperation AppCoordinator::queryAsync(VeltraneParams veltraneParams) {
    return startDirect(delegate, "query order", &Veltrane::query, std::move(veltraneParams), Authorizes::no);
}

AsyncOperation AppCoordinator::payWithApplePayAsync(VeltraneParams veltraneParams) {
    // On the worker too: its hand-off to a web view controller that was never shown touches nothing
    // of the platform.
    return startDirect(delegate, "pay with apple pay", &Veltrane::payWithApplePay, std::move(veltraneParams),
                       Authorizes::yes);
}

void AppCoordinator::retrieveVeltraneResult(std::shared_ptr<VeltraneReturnArgs> vlrtn) {
    internal::deliverPageResult(std::move(vlrtn));
}

std::shared_ptr<VeltraneReturnArgs> AppCoordinator::getResut() const {
    return returnArgs;
}

void AppCoordinator::userContentController(web::UserContentController& /*controller*/,
                                           const web::ScriptMessage& /*message*/) {}

void AppCoordinator::show(VeltraneParams& veltraneParams) {
    // Held for the calls below: the delegate may let go of itself while it runs.
    const auto receiver = delegate;
    auto check = makeClient()->chkForAuth(veltraneParams);
    if (!check || check->retcode != codes::kSuccess) {
        if (receiver) receiver->getProcessResult(std::move(check));
        return;
    }

    auto page = internal::readPageTemplate(Bundle::sdk());
    if (!page) {
        // Without a page there is no payment: the app hears why, and the previous launch's
        // receiver keeps its results.
        if (receiver) {
            auto failure = std::make_shared<VeltraneReturnArgs>();
            failure->retcode = codes::kPageTemplateUnavailable;
            receiver->getProcessResult(std::move(failure));
        }
        return;
    }
    const auto top = getTopController();
    const auto controller = std::make_shared<ViewController>();
    controller->setHtml(internal::fillTemplate(
        std::move(*page), internal::pageSubstitutions(internal::PageKind::hosted, veltraneParams,
                                                      check->currency, check->CVC2, check->isAE)));
    controller->setAuthorizesOffMainThread(authorizesOffMainThread);
    console::debug("trxTokenFlag ->", veltraneParams.trxTokenFlag);
    console::debug("cvc2Flag ->", flagText(veltraneParams.cvc2Flag));
    if (top) {
        controller->setPageEnded(pageEnded);
        top->present(controller, true);
    }

    setDelegate2(receiver);
    if (receiver) {
        console::print("delegate is not null");
        receiver->getProcessResult(std::make_shared<VeltraneReturnArgs>());
    }
}

std::shared_ptr<ui::ViewController> AppCoordinator::getTopController() const {
    for (const auto& window : ui::Application::shared().windows()) {
        if (!window->isKeyWindow()) continue;
        auto top = window->rootViewController();
        if (!top) return nullptr;
        while (auto presented = top->presentedViewController()) top = std::move(presented);
        return top;
    }
    return nullptr;
}

}  // namespace veltrane
