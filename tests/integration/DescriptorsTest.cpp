// A process that has used every file descriptor it may have: each failure says so, in a process of
// its own with a low limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "configuration/ConfigurationCodec.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "veltrane/ConfigurationKey.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

constexpr std::string_view kKey = "00112233445566778899AABBCCDDEEFF";

// Lowers the limit of open descriptors, then opens /dev/null until none is left.
void useEveryDescriptor() {
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
}

// Exits 0 when `holds` holds, else 1 with `text` on stderr for the test's message.
[[noreturn]] void exitWith(bool holds, const std::string& text) {
    std::cerr << text << "\n";
    std::_Exit(holds ? 0 : 1);
}

class DescriptorsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DescriptorsDeathTest, AConfigurationThatCannotBeOpenedSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // UndefinedBehaviorSanitizer's check of a constructor's object makes a pipe of its own: with no
    // descriptor left it reports every object as invalid.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    test::TempDir dir;
    dir.write("ToolKitConf.json",
              internal::configurationFileText(
                  R"([{"MerID": "S1", "Currency": "TWD", "VerifyReqURL": "https://gw.test/v",
                      "OtherReqURL": "https://gw.test/o", "TrxToken": true, "IsAE": false, "CVC2": true}])",
                  *bytesFromHexString(kKey)));
    const test::MainBundleScope bundle(dir.path());
    EXPECT_EXIT(
        {
            setConfigurationKey(kKey);
            test::ConsoleCapture console(console::Level::info);
            useEveryDescriptor();
            const Veltrane client;
            VeltraneParams request;
            request.storeID = "S1";
            const auto result = Veltrane().authRev(request);
            exitWith(result->retcode == codes::kNoMerchantEntry &&
                         result->merchantEntryError.starts_with("not loaded: ") &&
                         result->merchantEntryError.find("every file descriptor of the process is in use") !=
                             std::string::npos &&
                         console.contains("configuration not read:"),
                     result->retcode + " " + result->merchantEntryError + "\n" + console.text());
        },
        ::testing::ExitedWithCode(0), "every file descriptor");
}

TEST_F(DescriptorsDeathTest, ASocketThatCannotBeMadeIsNotARefusedConnection) {
    EXPECT_EXIT(
        {
            test::LoopbackServer server;
            server.server().Post("/echo", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("retCode=00", "text/plain");
            });
            const test::TransportScope transport;
            // The transport's own descriptors are made by its first exchange.
            const auto first = http::installedTransport()->post(server.url("/echo"), "a=1", "text/plain");
            useEveryDescriptor();
            const auto result = http::installedTransport()->post(server.url("/echo"), "a=1", "text/plain");
            const std::string text =
                std::string(http::failureName(result.failure)) + ": " + result.errorDescription;
            exitWith(first.failure == http::Failure::None && result.failure == http::Failure::Other &&
                         text.find("file descriptor") != std::string::npos,
                     text);
        },
        ::testing::ExitedWithCode(0), "file descriptor");
}

}  // namespace
}  // namespace veltrane
