// veltrane-demo: a merchant's app taking card payments through the SDK's coordinator only (the
// hosted payment page in a real web engine, then the direct operations) against an in-process
// sandbox gateway.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Toolkit.h"
#include "veltrane/AppCoordinator.h"
#include "veltrane/Appearance.h"
#include "veltrane/Bundle.h"
#include "veltrane/Money.h"
#include "veltrane/OrderStatus.h"
#include "veltrane/Outcome.h"
#include "veltrane/RecoveredPayment.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/platform/ui.h"
#include "veltrane/sandbox/Customer.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace card = veltrane::sandbox::card;
using veltrane::VeltraneParams;
using veltrane::VeltraneReturnArgs;

// The payment page's fields and buttons, as the customer finds them.
namespace field {
constexpr std::string_view kCard = "#card-number";
constexpr std::string_view kExpiry = "#card-expiry";
constexpr std::string_view kCvc = "#card-cvc";  // shown only when the merchant asks for it
constexpr std::string_view kPay = "#pay";
constexpr std::string_view kCancel = "#cancel";
}  // namespace field
// The sandbox's challenge page.
constexpr std::string_view kApprove = "#approve";

// The code typed into the field that `field::kCvc` selects; the two constants share a name and
// differ only by namespace.
constexpr std::string_view kCvc = "123";

// December three years from now, typed as MMYY (the page shows MM/YY and sends YYMM).
std::string expiryToType() {
    const std::chrono::year_month_day today{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    // The clock gives the date in UTC. Three years ahead leaves the card in date whatever the
    // local time zone makes of today.
    const int year = static_cast<int>(today.year()) + 3;
    const std::string yy = std::to_string(year % 100);
    // Pads the year to two digits: 2030 gives "30" and so "1230", while 2105 gives "5", padded to
    // "1205".
    return "12" + std::string(2 - yy.size(), '0') + yy;
}

// The record's texts, for printing. Values that must never be shown are masked.
const std::pair<std::string_view, std::string VeltraneReturnArgs::*> kFields[] = {
    {"retcode", &VeltraneReturnArgs::retcode},
    {"resultCode", &VeltraneReturnArgs::resultCode},
    {"redirectUrl", &VeltraneReturnArgs::redirectUrl},
    {"checktoken", &VeltraneReturnArgs::checktoken},
    {"trxToken", &VeltraneReturnArgs::trxToken},
    {"Expiry", &VeltraneReturnArgs::Expiry},
    {"authCode", &VeltraneReturnArgs::authCode},
    {"authRRN", &VeltraneReturnArgs::authRRN},
    {"orderstatus", &VeltraneReturnArgs::orderstatus},
    {"approveamount", &VeltraneReturnArgs::approveamount},
    {"depositamount", &VeltraneReturnArgs::depositamount},
    {"credamount", &VeltraneReturnArgs::credamount},
    {"orderdate", &VeltraneReturnArgs::orderdate},
    {"paybatchnumber", &VeltraneReturnArgs::paybatchnumber},
    {"capDate", &VeltraneReturnArgs::capDate},
    {"credbatchnumber", &VeltraneReturnArgs::credbatchnumber},
    {"credcode", &VeltraneReturnArgs::credcode},
    {"credRRN", &VeltraneReturnArgs::credRRN},
    {"creddate", &VeltraneReturnArgs::creddate},
    {"token", &VeltraneReturnArgs::token},
    {"eci", &VeltraneReturnArgs::eci},
    {"cavv", &VeltraneReturnArgs::cavv},
    {"MaskPan", &VeltraneReturnArgs::MaskPan},
    {"payWay", &VeltraneReturnArgs::payWay},
    {"currency", &VeltraneReturnArgs::currency},
    {"transportError", &VeltraneReturnArgs::transportError},
};
// Matched against the names in `kFields`, so a field renamed there must be renamed here as well,
// or its value is printed in full.
constexpr std::string_view kSecretFields[] = {"checktoken", "trxToken", "Expiry", "token", "cavv"};

// Joins the non-empty texts in the order of `kFields`. A record with retcode "00" and a
// transaction token starts as "retcode=00 trxToken=****", and its outcome follows in brackets.
std::string fieldsOf(const VeltraneReturnArgs& record) {
    std::string text;
    for (const auto& [name, member] : kFields) {
        const std::string& value = record.*member;
        if (value.empty()) continue;
        const bool secret =
            std::find(std::begin(kSecretFields), std::end(kSecretFields), name) != std::end(kSecretFields);
        text.append(text.empty() ? "" : " ").append(name).append("=").append(secret ? "****" : value);
    }
    if (record.isAE) text.append(" isAE=true");
    if (record.CVC2) text.append(" CVC2=true");
    // Reached with no text only when each listed field is empty and both flags are false, which is
    // how the blank notice is told from a result. No outcome is worked out for it.
    if (text.empty()) return "a blank record (the notice that the page is up)";
    return text + " (outcome: " + std::string(veltrane::name(veltrane::outcome(record))) + ")";
}

// The app's delegate: prints and keeps what it receives.
class Receiver : public veltrane::ProcessResultDelegate {
public:
    // Each record lands here, whether it comes from the page, a direct operation or the recovery
    // at start-up. The order of arrival is kept, because the Shop tells the blank notice from the
    // page's result by position.
    void getProcessResult(std::shared_ptr<VeltraneReturnArgs> result) override {
        std::string order;
        // A recovered payment comes through the same call as the others; the cast picks it out,
        // and its journal entry tells which order it settles.
        if (const auto recovered = std::dynamic_pointer_cast<veltrane::RecoveredPayment>(result)) {
            order = "for order " + recovered->entry.storeID + " " + recovered->entry.orderNo + " ";
        }
        std::cout << "        delegate received " << order << fieldsOf(*result) << "\n" << std::flush;
        // Moved only after the printing above, since `result` is null from here on.
        results.push_back(std::move(result));
    }
    // Cleared before each page is opened, so during a page payment [0] is the blank notice and [1]
    // the page's result.
    std::vector<std::shared_ptr<VeltraneReturnArgs>> results;
};

// Builds a payment request with the values the steps have in common; a step then overrides single
// fields, as the status query does with `transType`. Any store other than "SANDBOX-TWD" is priced
// in USD.
VeltraneParams order(std::string storeID, std::string orderNo) {
    VeltraneParams p;
    // The price in the merchant's currency, as the request's text of minor units ("1500").
    p.amount = veltrane::Money::parse(storeID == "SANDBOX-TWD" ? "15 TWD" : "15.00 USD")->amountField();
    // Moved only now, because the choice of the amount above still reads `storeID`.
    p.storeID = std::move(storeID);
    p.orderNo = std::move(orderNo);
    p.orderDesc = "Tea & Cake";
    p.language = "2";  // English
    p.transType = "1";
    p.depositFlag = "0";
    p.queryFlag = "0";
    return p;
}

// Runs the main loop until `done` or `timeout`; the longest time between two of its turns.
// How long the sandbox holds its answer to the slow card: long enough to see, within the SDK's idle
// timeout.
constexpr std::chrono::milliseconds kSlowCardDelay{3000};

std::chrono::milliseconds longestPause(const veltrane::ui::Toolkit& toolkit,
                                       const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    toolkit.runUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            return done();
        },
        timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// The merchant's app: one screen, one coordinator, one delegate.
class Shop {
public:
    Shop(const veltrane::ui::Toolkit& toolkit, veltrane::sandbox::Sandbox& sandbox,
         std::filesystem::path pages)
        : toolkit_(toolkit), sandbox_(sandbox), pages_(std::move(pages)) {
        window_->setRootViewController(screen_);
        window_->makeKeyAndVisible();
        coordinator_.delegate = receiver_;
        // The page authorizes off the main thread: the window stays live while the gateway answers.
        coordinator_.authorizesOffMainThread = true;
    }

    int failures() const { return failures_; }

    void recoverAtStartUp();
    void runAll();
    bool interactive();

private:
    // A failed check is counted and the run goes on, so the later payments are still tried. The
    // total decides the exit status of a scripted run.
    void expect(bool ok, std::string_view what) {
        std::cout << (ok ? "  ok    " : "  FAIL  ") << what << "\n" << std::flush;
        if (!ok) ++failures_;
    }
    // Null when nothing has arrived since the list was last cleared.
    std::shared_ptr<VeltraneReturnArgs> last() const {
        return receiver_->results.empty() ? nullptr : receiver_->results.back();
    }
    // False when there is no record, so callers can put this first in a condition and then read
    // last() without a null check of their own.
    bool lastIs(std::string_view retcode) const { return last() && last()->retcode == retcode; }

    // Opens the payment page for `request`, types the card as a customer would and presses Pay;
    // `atGateway` then plays the customer on the gateway's pages. The page's record, or none.
    std::shared_ptr<VeltraneReturnArgs> payOnPage(VeltraneParams request, std::string_view cardNumber,
                                                  const std::function<void()>& atGateway = {});
    bool openPage(VeltraneParams& request);
    // Writes what the page presented over the app's screen shows as a PNG file.
    bool photograph(const std::filesystem::path& file) {
        // With no page presented there is nothing to draw, and the picture counts as failed.
        const auto page = veltrane::sandbox::presentedPage(*screen_);
        return page && toolkit_.writeSnapshot(*page, file, 10s);
    }

    const veltrane::ui::Toolkit& toolkit_;
    veltrane::sandbox::Sandbox& sandbox_;
    std::filesystem::path pages_;
    std::shared_ptr<veltrane::ui::Window> window_ =
        std::make_shared<veltrane::ui::Window>(veltrane::ui::Rect{0, 0, 480, 720});
    std::shared_ptr<veltrane::ui::ViewController> screen_ = std::make_shared<veltrane::ui::ViewController>();
    // The sandbox component's customer, in the real engine of the toolkit's backend.
    veltrane::sandbox::EngineCustomer customer_{screen_, toolkit_.runUntil};
    std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
    // Declared after `receiver_`, so it is destroyed first and the Shop's delegate is still alive
    // at that point.
    veltrane::AppCoordinator coordinator_;
    int failures_ = 0;
    bool photographed_ = false;
};

// The list is emptied before show, so that the first record in it is this page's blank notice.
// That notice is expected before show returns, ahead of any turn of the loop; the card form
// appears only while waitForElement runs it. A wrong notice is a failed check but does not stop
// the payment, whereas a missing form makes this return false.
bool Shop::openPage(VeltraneParams& request) {
    receiver_->results.clear();
    coordinator_.show(request);
    expect(receiver_->results.size() == 1 && receiver_->results[0]->retcode.empty(),
           "the delegate heard the blank notice before show returned");
    const bool up = customer_.waitForElement(field::kCard, 20s);
    expect(up, "the payment page is up with its card form");
    if (up && !photographed_) {
        // Set before the picture is taken, so a failed snapshot is reported once and not tried
        // again on the next page.
        photographed_ = true;
        const auto file = pages_ / "payment-page.png";
        expect(photograph(file), "saved the payment page as " + file.string());
    }
    return up;
}

// Works on its own copy of the request, so the caller's stays as it was. Gives null when the card
// form never came up or no second record arrived in time, so callers test the pointer before they
// read it.
std::shared_ptr<VeltraneReturnArgs> Shop::payOnPage(VeltraneParams request, std::string_view cardNumber,
                                                    const std::function<void()>& atGateway) {
    if (!openPage(request)) return nullptr;
    // The chain stops at the first field that cannot be typed. A security code field that is not
    // shown counts as done, which lets the same steps serve merchants that do not ask for it.
    const bool typed = customer_.type(field::kCard, cardNumber) &&
                       customer_.type(field::kExpiry, expiryToType()) &&
                       (!customer_.shows(field::kCvc) || customer_.type(field::kCvc, kCvc));
    expect(typed, "typed the card number, expiry and security code into the form");
    expect(customer_.press(field::kPay), "pressed Pay");
    // Must come before the wait below: a challenged payment gets its record only after the
    // customer has acted on the gateway's page. An empty function means there is no such page to
    // play.
    if (atGateway) atGateway();
    // Two records are the blank notice and the result. The loop has to turn here, or the page
    // could not finish and deliver.
    toolkit_.runUntil([this] { return receiver_->results.size() >= 2; }, 30s);
    expect(customer_.waitUntilPageIsGone(5s), "the page closed itself");
    return receiver_->results.size() >= 2 ? receiver_->results[1] : nullptr;
}

// What an earlier run left in flight (killed, crashed) is settled before anything else.
void Shop::recoverAtStartUp() {
    std::cout << "Start-up: payments an earlier run left in flight, from the recovery journal in "
              << veltrane::AppCoordinator::journalDirectory().string() << "\n";
    receiver_->results.clear();
    // The records are looked at straight after this call, with no turn of the loop between.
    // Emptying the list beforehand makes "none" mean that the recovery itself delivered nothing.
    coordinator_.recoverPayments();
    if (receiver_->results.empty()) std::cout << "        none\n";
    // Recovered records belong to earlier orders and must not be counted among those of the
    // payments that follow.
    receiver_->results.clear();
    std::cout << "\n" << std::flush;
}

void Shop::runAll() {
    std::cout << "1. An approved payment on the hosted page, asking for a transaction token (SANDBOX-USD)\n";
    VeltraneParams first = order("SANDBOX-USD", "DEMO-1001");
    first.trxTokenFlag = "1";
    const auto approved = payOnPage(first, card::kApprove);
    expect(approved && veltrane::outcome(*approved) == veltrane::Outcome::approved,
           "the page's record: approved (retcode 00)");
    expect(approved && !approved->trxToken.empty(), "a transaction token came with it");

    std::cout << "\n2. A payment that needs the cardholder's approval on the gateway's challenge page\n";
    const auto challenged = payOnPage(order("SANDBOX-TWD", "DEMO-1002"), card::kChallenge, [this] {
        const bool shown = customer_.waitForElement(kApprove, 20s);
        expect(shown, "the gateway's challenge page is up");
        if (!shown) return;
        const auto file = pages_ / "challenge-page.png";
        expect(photograph(file), "saved the challenge page as " + file.string());
        expect(customer_.press(kApprove), "pressed Approve");
    });
    expect(challenged && veltrane::outcome(*challenged) == veltrane::Outcome::approved,
           "the return page's record: approved (retcode 00)");

    std::cout << "\n3. A declined card\n";
    const auto declined = payOnPage(order("SANDBOX-TWD", "DEMO-1003"), card::kDecline);
    expect(declined && declined->retcode == veltrane::sandbox::code::kCardDeclined,
           "the page's record: declined (retcode G51)");

    std::cout << "\n4. A customer who cancels the page\n";
    VeltraneParams cancelled = order("SANDBOX-TWD", "DEMO-1004");
    if (openPage(cancelled)) {
        expect(customer_.press(field::kCancel), "pressed Cancel");
        expect(customer_.waitUntilPageIsGone(5s), "the page closed");
        toolkit_.runUntil([] { return false; }, 300ms);
        expect(receiver_->results.size() == 1, "nothing came after the blank notice");
    }

    std::cout << "\n5. A card the gateway takes its time over: the window stays live meanwhile\n";
    VeltraneParams slowCard = order("SANDBOX-TWD", "DEMO-1010");
    if (openPage(slowCard)) {
        const bool typed = customer_.type(field::kCard, card::kSlow) &&
                           customer_.type(field::kExpiry, expiryToType()) &&
                           customer_.type(field::kCvc, kCvc);
        expect(typed && customer_.press(field::kPay), "typed the card and pressed Pay");
        // The page answers while the authorization runs: it shows its progress.
        expect(customer_.seesBusy(field::kPay, 1s) && receiver_->results.size() == 1,
               "while the gateway holds its answer, the page shows that it is processing the payment");
        const auto pause = longestPause(
            toolkit_, [this] { return receiver_->results.size() >= 2; }, 30s);
        // A main loop that waited for the gateway would pause for the whole delay; a busy machine
        // may pause it for a good part of a second without that.
        expect(pause < kSlowCardDelay / 2,
               "the main loop went on during the authorization (its longest pause: " +
                   std::to_string(pause.count()) + " ms)");
        expect(customer_.waitUntilPageIsGone(5s), "the page closed itself");
        expect(lastIs("00"), "the page's record: approved (retcode 00)");
    }

    const std::string token = approved ? approved->trxToken : "";
    const std::string expiry = approved ? approved->Expiry : "";
    std::cout << "\n6. A payment with the transaction token of payment 1\n";
    VeltraneParams again = order("SANDBOX-USD", "DEMO-1005");
    again.trxToken = token;
    again.expiration = expiry;
    coordinator_.payWithTrxToken(again);
    expect(lastIs("00"), "approved (retcode 00)");

    std::cout << "\n7. The status of order DEMO-1001\n";
    VeltraneParams status = order("SANDBOX-USD", "DEMO-1001");
    status.transType = "7";
    coordinator_.query(status);
    // A query's outcome is its order's status: approved means paid.
    expect(lastIs("00") && last()->orderstatus == veltrane::orderstatus::kAuthorized &&
               veltrane::outcome(*last()) == veltrane::Outcome::approved,
           "found and paid: authorized (order status 02, outcome approved)");

    std::cout << "\n8. A wallet payment\n";
    VeltraneParams wallet = order("SANDBOX-USD", "DEMO-1007");
    coordinator_.payWithApplePay(wallet);
    expect(lastIs("00"), "approved (retcode 00)");

    std::cout << "\n9. A token payment whose answer comes too late: recovered by a query and a reversal\n";
    // Short timeouts, so that the sandbox's three-second answer is a timeout here.
    const auto previous = veltrane::http::installTransport(std::make_shared<veltrane::http::CurlTransport>(
        veltrane::http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(5)}));
    VeltraneParams slow = order("SANDBOX-USD", "DEMO-1008");
    slow.trxToken = token;
    slow.expiration = expiry;
    slow.e60 = "delay:3000";
    coordinator_.payWithTrxToken(slow);
    veltrane::http::installTransport(previous);
    expect(lastIs("07"), "timed out, found authorized and reversed (retcode 07)");
    const auto ledger = sandbox_.order("SANDBOX-USD", "DEMO-1008");
    expect(ledger && ledger->status == veltrane::sandbox::status::kReversed,
           "the sandbox's ledger has the order as reversed (09)");
}

// Lets a person use the page, so no payment is checked: the return value says only whether a page
// came up, and a declined or cancelled payment still gives true.
bool Shop::interactive() {
    std::cout << "The payment page is open. Test cards: " << card::kApprove << " approves, " << card::kDecline
              << " declines, " << card::kChallenge
              << " asks for the challenge page. Any expiry date to come, any "
              << "security code. Cancel closes the page.\n";
    VeltraneParams request = order("SANDBOX-TWD", "DEMO-2001");
    receiver_->results.clear();
    coordinator_.show(request);
    // Any loaded page has a body, so this waits for the page alone and not for a particular form.
    if (!customer_.waitForElement("body", 20s)) return false;
    // Ends at the first of three: a record after the blank notice, the page closed, or 30 minutes
    // gone. Cancel delivers no second record, so the test of the page is what ends the wait then.
    toolkit_.runUntil([this] { return receiver_->results.size() >= 2 || !customer_.pageIsUp(); }, 30min);
    std::cout << (receiver_->results.size() >= 2 ? "The page delivered its result.\n"
                                                 : "The page closed without a result.\n");
    return true;
}

// The payment page's look from `file`, the fields of veltrane::Appearance as JSON; false, saying
// why, when the SDK refuses it.
bool applyAppearance(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string json{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto appearance = veltrane::readAppearance(json, file.parent_path());
    const auto set = appearance ? veltrane::setAppearance(*appearance)
                                : veltrane::Result<>({appearance.code(), appearance.message()});
    if (!set) {
        std::cerr << "veltrane-demo: the appearance in " << file.string() << " is refused:\n"
                  << set.message() << "\n";
    }
    return static_cast<bool>(set);
}

// Runs the payments against a new sandbox; the exit status.
int run(const veltrane::ui::Toolkit& toolkit, bool automatic, const std::filesystem::path& pages,
        const std::filesystem::path& sdkBundle) {
    veltrane::sandbox::Options options;
    options.slowCardDelay = kSlowCardDelay;
    veltrane::sandbox::Sandbox sandbox(options);
    const auto appBundle =
        std::filesystem::temp_directory_path() / ("veltrane-demo-" + std::to_string(sandbox.port()));
    sandbox.writeConfiguration(appBundle);
    veltrane::Bundle::setMain(appBundle);
    veltrane::Bundle::setSdk(sdkBundle);
    if (automatic) std::filesystem::create_directories(pages);
    std::cout << "sandbox gateway at " << sandbox.verifyReqURL() << " and " << sandbox.otherReqURL() << "\n"
              << "app bundle with ToolKitConf.json: " << appBundle.string() << "\n";
    if (automatic) std::cout << "pictures of the pages go to " << pages.string() << "\n";
    std::cout << "\n" << std::flush;

    int status = 0;
    {
        Shop shop(toolkit, sandbox, pages);
        shop.recoverAtStartUp();
        if (automatic) {
            shop.runAll();
            std::cout << "\n"
                      << (shop.failures() == 0
                              ? "all payments went as expected"
                              : std::to_string(shop.failures()) + " checks did not go as expected")
                      << "\n";
            status = shop.failures() == 0 ? 0 : 1;
        } else {
            status = shop.interactive() ? 0 : 1;
        }
    }
    std::filesystem::remove_all(appBundle);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A merchant's app taking card payments through the Veltrane SDK's coordinator, against an "
        "in-process sandbox gateway."};
    bool automatic = false;
    bool verbose = false;
    std::filesystem::path pages = std::filesystem::temp_directory_path() / "veltrane-demo-pages";
    std::filesystem::path sdkBundle = VELTRANE_DEMO_SDK_BUNDLE;
    app.add_flag("--auto", automatic,
                 "play the customer by script: nine payments, each checked (the default without a display)");
    app.add_option("--pages", pages, "where to save the PNGs of the payment and challenge pages")
        ->capture_default_str();
    app.add_option("--sdk-bundle", sdkBundle, "the SDK's resource directory (the payment page template)")
        ->capture_default_str();
    app.add_flag("-v,--verbose", verbose, "show the SDK's console lines (card data masked)");
    std::filesystem::path appearance;
    app.add_option("--appearance", appearance,
                   "a JSON file of the payment page's colours, corners, font, name and logo (docs/pages.md)")
        ->check(CLI::ExistingFile);
    std::vector<std::string> names;
    for (const auto& toolkit : demo::toolkits()) names.emplace_back(toolkit.name);
    std::string toolkitName = names.front();
    app.add_option("--toolkit", toolkitName, "the UI toolkit and web engine of the app's window")
        ->check(CLI::IsMember(names))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (!verbose) veltrane::console::setLevel(veltrane::console::Level::off);
    if (!appearance.empty() && !applyAppearance(appearance)) return 2;

    const auto& toolkit =
        *std::find_if(demo::toolkits().begin(), demo::toolkits().end(),
                      [&](const veltrane::ui::Toolkit& candidate) { return candidate.name == toolkitName; });
    if (!toolkit.install()) {
        std::cerr << "veltrane-demo: no display to open the payment page on. Run scripts/demo.sh, which "
                     "starts a virtual one (Xvfb), or: xvfb-run -a veltrane-demo --auto\n";
        return 2;
    }

    try {
        return run(toolkit, automatic, pages, sdkBundle);
    } catch (const std::exception& error) {
        // The sandbox cannot listen, or a directory cannot be written.
        std::cerr << "veltrane-demo: " << error.what() << "\n";
        return 2;
    }
}
