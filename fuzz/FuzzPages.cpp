// Page messages, return-page strings, redirect addresses and the template filling: any text must
// read, mask and fill without a crash, and masking must never let a secret value through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "base/KeyValue.h"
#include "pages/PageFlow.h"
#include "pages/PageTemplate.h"

namespace {

using namespace veltrane;

constexpr std::string_view kSecret = "4562100000000018";

// Fills every table and checks that a secret planted in each masked key is gone from the masked text.
void readPageText(Veltrane& client, std::string_view text) {
    VeltraneParams hostedRequest;
    internal::readFields(text, internal::hostedMessageTable(), hostedRequest,
                         internal::SplitWithClient{client});
    VeltraneParams embeddedRequest;
    internal::readFields(text, internal::embeddedMessageTable(), embeddedRequest);
    VeltraneReturnArgs hostedResult;
    internal::readFields(text, internal::hostedResultTable(), hostedResult);
    VeltraneReturnArgs embeddedResult;
    internal::readFields(text, internal::embeddedResultTable(), embeddedResult);

    for (const auto key : console::kPageSecretKeys) {
        const std::string planted = std::string(text) + "&" + std::string(key) + "=" + std::string(kSecret);
        if (internal::maskPageText(planted).find(kSecret) != std::string::npos &&
            std::string_view(text).find(kSecret) == std::string_view::npos) {
            std::abort();
        }
    }
    (void)internal::isReturnPage(web::URL::fromString(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrane::fuzz::quietConsole();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Veltrane client("fuzz");
    readPageText(client, text);

    VeltraneReturnArgs reply;
    reply.redirectUrl = std::string(text);
    reply.checktoken = "0123456789abcdef0123456789abcdef01234567";
    const auto next = internal::afterAuthorization(reply);
    if (next.redirect.has_value() == (next.record != nullptr)) std::abort();
    (void)internal::returnPageText(web::ScriptValue::fromText(std::string(text)), std::nullopt);

    // The input as a template and as a value that may hold later placeholders.
    const internal::Substitution substitutions[] = {
        {"@=orderdesc=@", std::string(text)}, {"@=language=@", "2"}, {"@=amount=@", "1500"}};
    const std::string filled = internal::fillTemplate(std::string(text), substitutions);
    const std::string asValue = internal::fillTemplate("<p>@=orderdesc=@</p>", substitutions);
    for (const char c : asValue.substr(3, asValue.size() - 7)) {
        if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    }
    (void)filled;
    return 0;
}
