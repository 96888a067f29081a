// veltrane-demo: card payments against the sandbox gateway, end to end, as a merchant app makes them.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>

#include "veltrane/Bundle.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"
#include "veltrane/sandbox/Sandbox.h"

namespace {

namespace card = veltrane::sandbox::card;
using veltrane::VeltraneParams;
using veltrane::VeltraneReturnArgs;
namespace codes = veltrane::codes;

int failures = 0;

// Shows a result the way an app would log it: never the token or the expiry.
void report(std::string_view step, const VeltraneReturnArgs& result, std::string_view expected) {
    const bool ok = result.retcode == expected;
    if (!ok) ++failures;
    std::cout << (ok ? "  ok    " : "  FAIL  ") << step << ": retcode " << result.retcode;
    if (!result.resultCode.empty()) std::cout << ", resultCode " << result.resultCode;
    if (!result.MaskPan.empty()) std::cout << ", card " << result.MaskPan;
    if (!result.orderstatus.empty()) std::cout << ", order status " << result.orderstatus;
    if (!result.approveamount.empty()) std::cout << ", approved " << result.approveamount;
    if (!result.trxToken.empty()) std::cout << ", token issued (" << result.trxToken.size() << " characters)";
    if (!ok) std::cout << " (expected " << expected << ")";
    std::cout << "\n";
}

VeltraneParams order(std::string storeID, std::string orderNo, std::string currency) {
    VeltraneParams p;
    p.storeID = std::move(storeID);
    p.orderNo = std::move(orderNo);
    p.amount = "1500";
    p.currency = std::move(currency);
    p.orderDesc = "Tea & Cake";
    p.language = "2";
    p.transType = "1";
    p.depositFlag = "0";
    p.queryFlag = "0";
    return p;
}

void withCard(VeltraneParams& p, std::string_view number) {
    p.creditCard = number;
    p.expiration = "2912";
    p.cvc = "123";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Takes card payments through the Veltrane SDK against an in-process sandbox gateway."};
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "show the SDK's console lines (card data masked)");
    CLI11_PARSE(app, argc, argv);
    if (!verbose) veltrane::console::setSink([](std::string_view) {});

    veltrane::sandbox::Sandbox sandbox;
    const auto appBundle =
        std::filesystem::temp_directory_path() / ("veltrane-demo-" + std::to_string(sandbox.port()));
    sandbox.writeConfiguration(appBundle);
    veltrane::Bundle::setMain(appBundle);
    std::cout << "sandbox gateway at " << sandbox.verifyReqURL() << " and " << sandbox.otherReqURL() << "\n"
              << "app bundle with ToolKitConf.json: " << appBundle.string() << "\n\n";

    std::cout << "1. A card payment (SANDBOX-TWD)\n";
    VeltraneParams payment = order("SANDBOX-TWD", "DEMO-1001", "TWD");
    report("check before the payment page", *veltrane::Veltrane().chkForAuth(payment), codes::kSuccess);
    withCard(payment, card::kApprove);
    report("authorization", *veltrane::Veltrane().auth(payment), codes::kSuccess);
    payment.transType = "7";
    report("order query", *veltrane::Veltrane().query(payment), codes::kSuccess);

    std::cout << "\n2. A declined card\n";
    VeltraneParams declined = order("SANDBOX-TWD", "DEMO-1002", "TWD");
    withCard(declined, card::kDecline);
    report("authorization", *veltrane::Veltrane().auth(declined),
           std::string(veltrane::sandbox::code::kCardDeclined));

    std::cout << "\n3. A transaction token, then a payment with it (SANDBOX-USD)\n";
    VeltraneParams first = order("SANDBOX-USD", "DEMO-2001", "USD");
    withCard(first, card::kApprove);
    first.trxTokenFlag = "1";
    const auto issued = veltrane::Veltrane().auth(first);
    report("authorization asking for a token", *issued, codes::kSuccess);
    VeltraneParams again = order("SANDBOX-USD", "DEMO-2002", "USD");
    again.trxToken = issued->trxToken;
    again.expiration = "2912";
    report("payment with the token", *veltrane::Veltrane().auth(again), codes::kSuccess);

    std::cout << "\n4. An authorization that times out, recovered by a query and a reversal\n";
    // Short timeouts so that the sandbox's three-second answer counts as a timeout here.
    const auto previous = veltrane::http::installTransport(std::make_shared<veltrane::http::CurlTransport>(
        veltrane::http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(5)}));
    VeltraneParams slow = order("SANDBOX-TWD", "DEMO-3001", "TWD");
    withCard(slow, card::kApprove);
    slow.e60 = "delay:3000";
    report("authorization (gateway answers late; authorized, then reversed)",
           *veltrane::Veltrane().auth(slow), codes::kReversedAfterTimeout);
    veltrane::http::installTransport(previous);
    const auto reversed = sandbox.order("SANDBOX-TWD", "DEMO-3001");
    std::cout << "        the sandbox's ledger has the order as " << (reversed ? reversed->status : "missing")
              << (reversed && reversed->status == veltrane::sandbox::status::kReversed ? " (reversed)" : "")
              << "\n";
    if (!reversed || reversed->status != veltrane::sandbox::status::kReversed) ++failures;

    std::filesystem::remove_all(appBundle);
    std::cout << "\n"
              << (failures == 0 ? "all payments went as expected" : "some payments did not go as expected")
              << "\n";
    return failures == 0 ? 0 : 1;
}
