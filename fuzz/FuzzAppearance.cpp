// The appearance's readers: any text as its JSON form, and as a PNG or SVG logo, must read or be
// refused without a crash; what the page gets of an appearance must never end its attribute.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "pages/Appearance.h"
#include "pages/Logo.h"
#include "pages/PageTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane;
    fuzz::quietConsole();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const bool png : {true, false}) {
        const auto logo = internal::logoDataUrl(text, png);
        if (logo.dataUrl.empty() == logo.refusal.empty()) std::abort();
    }

    Appearance appearance;
    (void)internal::readAppearanceFields(text, "/fuzz", appearance);
    appearance.logo.clear();  // a path the input names is not read
    appearance.merchantName = std::string(text.substr(0, kMaxMerchantNameCharacters));
    const auto checked = internal::checkAppearance(appearance);
    for (const bool dark : {false, true}) {
        const auto substitutions = internal::appearanceSubstitutions(checked.page, dark, text);
        const std::string filled =
            internal::fillTemplate("\"@=merchantName=@@=palette=@@=font=@\"", substitutions);
        for (const char c : filled.substr(1, filled.size() - 2)) {
            if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
        }
    }
    return 0;
}
