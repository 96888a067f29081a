// The sandbox gateway's request handling. The input is up to eight requests, one a line: a first
// byte that picks the endpoint (even, say "v": authorizations; odd, say "o": the other endpoint)
// and the body. A body that decodes and carries no check token is signed here, so that the fuzzer
// gets past the check and into the ledger: authorizations, tokens, challenges, queries and
// reversals of one gateway.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "CheckToken.h"
#include "Form.h"
#include "FuzzSupport.h"
#include "Gateway.h"
#include "support/Sha1Hex.h"

namespace {

using namespace veltrane::sandbox;

// A fixed moment, so that a signed input replays the same way.
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1};

std::string signedBody(std::string_view body) {
    const auto decoded = decodeForm(body);
    const auto* fields = std::get_if<Fields>(&decoded);
    if (fields == nullptr ||
        std::ranges::any_of(*fields, [](const Field& field) { return field.name == "checktoken"; })) {
        return std::string(body);
    }
    const std::string token =
        veltrane::test::sha1Hex(checkTokenPrefix(*fields, fieldValue(*fields, "T05")) + localTimestamp(kNow));
    return std::string(body) + (body.empty() ? "" : "&") + "checktoken=" + token;
}

void expectReply(const Reply& reply) {
    if (!reply.resetConnection && reply.body.empty()) std::abort();
    if (reply.delay < std::chrono::milliseconds::zero() || reply.delay > kLongestDelay) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrane::fuzz::quietConsole();
    Gateway gateway(GatewaySettings{defaultMerchants(), "http://127.0.0.1:1", std::chrono::seconds(300),
                                    std::chrono::milliseconds(0), [] { return kNow; }});
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int request = 0; request < 8 && !input.empty(); ++request) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (line.empty()) continue;
        const bool verifyEndpoint = static_cast<unsigned char>(line.front()) % 2 == 0;
        const std::string body = signedBody(line.substr(1));
        const Reply reply = verifyEndpoint ? gateway.authorize(body) : gateway.other(body);
        expectReply(reply);
        // A challenge: answer it as the first byte says and read its pages.
        const auto challenge = reply.body.find("checktoken=");
        if (challenge != std::string::npos) {
            const std::string id = reply.body.substr(challenge + 11, 40);
            (void)gateway.challengePage(id, Language::English);
            (void)gateway.answerChallenge(id, line.front() & 2);
            (void)gateway.returnPage(id, Language::TraditionalChinese);
        }
    }
    return 0;
}
