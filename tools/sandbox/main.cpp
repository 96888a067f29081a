// veltrane-sandbox: a sandbox payment gateway on this machine, for trying the SDK.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "veltrane/sandbox/Sandbox.h"

namespace {

// Runs a payment gateway until SIGINT or SIGTERM arrives. run fills Options from the command line,
// blocks the two signals, and constructs the Sandbox, which is already serving when its
// constructor returns. The main thread then prints the endpoints, writes a configuration if asked,
// and sleeps in sigwait. Exceptions from any of these steps reach main, which prints them and
// exits with 1.
constexpr int kExitFailure = 1;

// The card numbers and outcomes repeat the constants in Sandbox.h, so change both together.
constexpr const char* kFooter = R"(
Test cards (any other card number of 12 to 19 digits approves):
  4562100000000018  approves            4562100000000059  resets the connection
  4562100000000026  declines (G51)      4562100000000067  answers HTTP 500
  4562100000000034  asks for the        4562100000000075  answers without retCode
                    challenge page      4562100000000083  answers bytes that are not UTF-8
  4562100000000042  approves after --slow-card-delay-ms
Triggers in the free field E60, separated by commas: delay:<ms>, querydelay:<ms>, reversaldelay:<ms>,
reset, http500, noretcode, badutf8, revfail. The whole table: docs/sandbox.md.)";

int run(int argc, char** argv) {
    CLI::App app{
        "Runs a sandbox payment gateway for the Veltrane SDK on this machine and prints its two endpoint\n"
        "addresses. With --conf-dir it writes a ToolKitConf.json for its merchants (SANDBOX-TWD, "
        "SANDBOX-USD\n"
        "with tokens, or the store IDs of --merchants), encrypted under the configuration key: point the\n"
        "app's main bundle at that directory and it pays against this sandbox. Once it serves, it prints\n"
        "\"ready VerifyReqURL=ADDRESS OtherReqURL=ADDRESS\" as its last line. Ctrl-C stops it."};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("veltrane-sandbox ") + VELTRANE_VERSION);

    veltrane::sandbox::Options options;
    std::string confDir;
    long long slowCardDelayMs = options.slowCardDelay.count();
    app.add_option("--host", options.host,
                   "address to listen on (anything but loopback lets others pay here)")
        ->capture_default_str();
    app.add_option("--port", options.port, "port to listen on; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--conf-dir", confDir, "directory to write ToolKitConf.json into (created when missing)");
    std::string merchantsFile;
    app.add_option(
           "--merchants", merchantsFile,
           "serve these store IDs instead of the sandbox's own: a plain merchant array (as veltrane-conf\n"
           "encrypt reads) or an encrypted ToolKitConf.json (decrypted with the configuration key)")
        ->check(CLI::ExistingFile);
    app.add_option("--slow-card-delay-ms", slowCardDelayMs,
                   "how long the slow test card waits before it answers")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 3'600'000LL));
    CLI11_PARSE(app, argc, argv);
    options.slowCardDelay = std::chrono::milliseconds(slowCardDelayMs);
    if (!merchantsFile.empty()) options.merchants = veltrane::sandbox::readMerchants(merchantsFile);

    // Ctrl-C and SIGTERM are taken by sigwait below; the sandbox's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    veltrane::sandbox::Sandbox sandbox(options);
    std::cout << "VerifyReqURL " << sandbox.verifyReqURL() << "\n";
    std::cout << "OtherReqURL  " << sandbox.otherReqURL() << "\n";
    for (const auto& merchant : options.merchants) {
        std::cout << "store " << merchant.merchantId << " (" << merchant.currency << ")\n";
    }
    if (!confDir.empty()) {
        std::cout << "wrote " << sandbox.writeConfiguration(confDir).string() << "\n";
    } else {
        std::cout << "no --conf-dir: no ToolKitConf.json written\n";
    }
    std::cout << "Ctrl-C stops the sandbox.\n";
    // The last line of the start, once it serves and its configuration is written: what a script or
    // a test waits for.
    std::cout << "ready VerifyReqURL=" << sandbox.verifyReqURL() << " OtherReqURL=" << sandbox.otherReqURL()
              << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    sandbox.stop();
    std::cout << "stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Setting up the command line can throw too, not only the sandbox.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "veltrane-sandbox: " << e.what() << "\n";
        return kExitFailure;
    }
}
