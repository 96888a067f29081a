#include "pages/PageAuthorizations.h"

#include "async/Async.h"
#include "gateway/Settings.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane::internal {
namespace {

// Why a page message is not the page's to act on, or none when it is.
const char* whyDropped(const web::WebView* shown, const web::UserContentController& from,
                       const web::FrameInfo& frame) {
    if (!shown || shown->configuration().userContentController.get() != &from)
        return "not from the page shown";
    if (!frame.isMainFrame) return "from a frame inside the page";
    if (!shown->isLoadedPage(frame)) return "from another document than the payment page";
    return nullptr;
}

std::string describe(const web::SecurityOrigin& origin) {
    if (origin.isOpaque()) return "an opaque origin";
    return origin.protocol + "://" + origin.host +
           (origin.port != 0 ? ":" + std::to_string(origin.port) : "");
}

// The origin of the merchant's authorization endpoint for `storeID`, when it has one.
std::optional<web::SecurityOrigin> endpointOrigin(const Veltrane& client, std::string_view storeID) {
    const std::string* endpoint = textSetting(findEntry(client, storeID), "verifyReqURL");
    if (endpoint == nullptr) return std::nullopt;
    const auto address = web::URL::fromString(*endpoint);
    if (!address) return std::nullopt;
    auto origin = web::SecurityOrigin::of(*address);
    if (origin.isOpaque()) return std::nullopt;
    return origin;
}

}  // namespace

PageAuthorizations::~PageAuthorizations() {
    if (!pageOpen_) return;
    if (!end_) close();
    tellEnd();
}

void PageAuthorizations::message(const web::WebView* shown, const web::UserContentController& from,
                                 const web::ScriptMessage& message) {
    if (const char* why = whyDropped(shown, from, message.frameInfo)) {
        console::print("page message dropped:",
                       std::string(why) + " (" + describe(message.frameInfo.securityOrigin) + ")");
        return;
    }
    if (stage_ != Stage::showingPage) {
        console::print("page message dropped:", stage_ == Stage::authorizing
                                                    ? "the page's payment is being authorized"
                                                    : "the page has had its one payment");
        return;
    }
    steps_.receive(message);
}

bool PageAuthorizations::paymentUnderWay() const {
    return stage_ == Stage::authorizing || stage_ == Stage::followingGateway ||
           stage_ == Stage::readingResult;
}

void PageAuthorizations::newPage() {
    if (pageOpen_) {
        if (!end_) close();
        tellEnd();
    }
    pageOpen_ = true;
    stage_ = Stage::showingPage;
    end_.reset();
    endTold_ = false;
    gateway_ = {};
    gatewayView_.reset();
}

void PageAuthorizations::followGateway(const web::WebView& webView, const web::URL& redirect,
                                       std::string checkToken) {
    stage_ = Stage::followingGateway;
    gateway_.origins = {web::SecurityOrigin::of(redirect)};
    if (endpoint_ && *endpoint_ != gateway_.origins.front()) gateway_.origins.push_back(*endpoint_);
    gateway_.checkToken = std::move(checkToken);
    gatewayView_ = webView.weak_from_this();
}

bool PageAuthorizations::readsReturnPage(const web::WebView& webView) {
    const auto address = webView.url();
    if (!address || address->absoluteString().find(kReturnPageMarker) == std::string::npos) return false;
    const auto followed = gatewayView_.lock();
    const char* why = !isReturnPage(address)              ? "the marker is not in its path"
                      : !web::allowsNavigation(*address)  ? "its scheme is not one a payment goes over"
                      : stage_ == Stage::readingResult    ? "the result is being read already"
                      : stage_ == Stage::ended            ? "the payment has ended"
                      : stage_ != Stage::followingGateway ? "it was not reached from the gateway's redirect"
                      : followed.get() != &webView        ? "not in the web view of the payment"
                                                          : whyNotPaymentsReturnPage(*address, gateway_);
    if (why) {
        console::print("return page not read:", why);
        return false;
    }
    stage_ = Stage::readingResult;
    return true;
}

void PageAuthorizations::pageFinished(web::WebView& webView, std::weak_ptr<void> owner) {
    console::print("finish to load");
    const auto address = webView.url();
    console::print("load url finish ->", address ? maskPageText(address->absoluteString()) : "");
    if (!readsReturnPage(webView)) return;
    console::print("match condition ");
    readReturnPage(webView, std::move(owner));
}

void PageAuthorizations::readReturnPage(web::WebView& webView, std::weak_ptr<void> owner) {
    const unsigned evaluation = ++evaluation_;
    deadline_ = PageDeadline(returnPageDeadline(), [this, owner, evaluation] {
        const auto held = owner.lock();
        if (!held || evaluation != evaluation_ || stage_ != Stage::readingResult) return;
        giveUpReturnPage("returnRST() did not answer in time");
    });
    const std::weak_ptr<ui::View> view = webView.weak_from_this();
    webView.evaluateJavaScript("returnRST()", [this, owner = std::move(owner), evaluation, view](
                                                  const std::optional<web::ScriptValue>& value,
                                                  const std::optional<web::Error>& error) {
        const auto held = owner.lock();
        if (!held) return;
        if (evaluation != evaluation_ || stage_ != Stage::readingResult) {
            console::print("return page's answer dropped:", "it came after the payment had ended");
            return;
        }
        deadline_.cancel();
        // The document may have changed while the script ran: its answer counts only from the
        // return page that was checked.
        const auto shown = std::static_pointer_cast<web::WebView>(view.lock());
        const auto address = shown ? shown->url() : std::nullopt;
        const char* moved =
            !address ? "the web view has no page" : whyNotPaymentsReturnPage(*address, gateway_);
        if (moved) {
            console::print("return page not read:", std::string(moved) + " (once the script had run)");
            stage_ = Stage::followingGateway;
            return;
        }
        const auto text = returnPageText(value, error);
        if (!text) {
            close();
            steps_.unread();
            return;
        }
        steps_.returned(*text);
    });
}

void PageAuthorizations::giveUpReturnPage(const char* why) {
    console::print("no result from the gateway's pages:",
                   std::string(why) + "; the outcome is unknown, its journal entry stays");
    deadline_.cancel();
    auto record = std::make_shared<VeltraneReturnArgs>();
    record->retcode = codes::kReturnPageTimedOut;
    steps_.deliver(std::move(record));
}

bool PageAuthorizations::webProcessGone(const web::WebView& webView) {
    if (!pageOpen_ || stage_ == Stage::ended || stage_ == Stage::authorizing) return false;
    const auto followed = gatewayView_.lock();
    if (stage_ != Stage::showingPage && followed.get() != &webView) return false;
    console::print("page's web process gone:", "the page ends without a result");
    close();
    return true;
}

void PageAuthorizations::close() {
    const bool onTheGateway = stage_ == Stage::followingGateway || stage_ == Stage::readingResult;
    ended(paymentUnderWay() ? Outcome::unknown : Outcome::cancelled);
    // No return page will settle it now: its entry is let go of, for recovery to take.
    if (onTheGateway) challenge_ = PaymentInFlight();
}

void PageAuthorizations::ended(Outcome outcome) {
    stage_ = Stage::ended;
    deadline_.cancel();
    if (!end_) end_ = outcome;
}

void PageAuthorizations::tellEnd() {
    if (!pageOpen_ || !end_ || endTold_) return;
    endTold_ = true;
    console::debug("page ended:", name(*end_));
    // A copy: the notice may let go of the controller, and with it of this object.
    if (const auto notice = pageEnded_) notice(*end_);
}

void PageAuthorizations::start(std::unique_ptr<Veltrane> client, VeltraneParams request,
                               std::shared_ptr<void> owner) {
    stage_ = Stage::authorizing;
    endpoint_ = endpointOrigin(*client, request.storeID);
    if (!owner) {
        auto attempt = PaymentInFlight::authorize(request, [&] { return client->auth(request); });
        inFlight_ = std::move(attempt.payment);
        replied(attempt.reply);
        return;
    }
    auto payment = journaled(request, gatewayOperation(std::move(client), &Veltrane::auth, request));
    // `owner` keeps the controller, and with it this object, until the reply has been handled.
    running_ = runAsync(std::move(payment.operation),
                        [this, owner = std::move(owner), inFlight = std::move(payment.inFlight)](
                            const std::shared_ptr<VeltraneReturnArgs>& reply) {
                            running_.reset();
                            inFlight_ = std::move(*inFlight);
                            replied(reply);
                        });
}

void PageAuthorizations::replied(const std::shared_ptr<VeltraneReturnArgs>& reply) {
    answering_ = true;
    if (const auto& refusal = inFlight_.refusal()) {
        steps_.deliver(refusal);
    } else {
        if (!reply->redirectUrl.empty()) inFlight_.redirected();
        steps_.authorized(*reply);
    }
    answering_ = false;
    // Gone on to the gateway's pages: the return page settles it. A challenge it supersedes keeps
    // its entry for recovery.
    if (inFlight_.pending()) challenge_ = std::move(inFlight_);
}

void PageAuthorizations::deliver(const std::shared_ptr<VeltraneReturnArgs>& record,
                                 const std::function<void()>& handOver) {
    ended(record ? outcome(*record) : Outcome::unknown);
    (answering_ ? inFlight_ : challenge_).deliver(record, handOver);
}

void PageAuthorizations::authorizeMessage(std::string_view body, FieldTable<VeltraneParams> table,
                                          std::shared_ptr<void> owner,
                                          const std::function<void(const KeyValue&)>& onItem) {
    auto client = makeClient();
    VeltraneParams request;
    readFields(body, table, request, SplitWithClient{*client}, [&onItem](const KeyValue& item) {
        if (onItem) onItem(item);
    });
    start(std::move(client), std::move(request), std::move(owner));
}

void PageAuthorizations::cancel() {
    if (running_) {
        running_->cancel();
    } else if (stage_ == Stage::followingGateway || stage_ == Stage::readingResult) {
        giveUpReturnPage("the app cancelled the payment on the gateway's pages");
    }
}

}  // namespace veltrane::internal
