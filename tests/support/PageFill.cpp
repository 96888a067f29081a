#include "support/PageFill.h"

#include <algorithm>
#include <vector>

#include "pages/Appearance.h"
#include "pages/PageTemplate.h"

namespace veltrane::test {
namespace {

// The appearance the SDK would show for `look`: its own when it refuses the app's.
internal::CheckedAppearance checked(const PageLook& look) {
    Appearance appearance;
    auto read = internal::readAppearanceFields(
        look.appearance.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), look.base,
        appearance);
    if (!read.accepted()) return {internal::PageAppearance{}, std::move(read)};
    auto result = internal::checkAppearance(appearance);
    if (!result.result.accepted()) result.page = internal::PageAppearance{};
    return result;
}

}  // namespace

std::string appearanceRefusal(const PageLook& look) {
    return checked(look).result.message();
}

std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values,
                     const PageLook& look) {
    const auto shown = checked(look).page;
    auto substitutions = internal::appearanceSubstitutions(
        shown, internal::showsDark(shown, look.toolkitDark), look.toolkitFont);
    for (auto& substitution : substitutions) {
        const auto name = substitution.placeholder.substr(2, substitution.placeholder.size() - 4);
        if (const auto value = values.find(name); value != values.end()) substitution.value = value->second;
    }
    // The placeholder texts outlive the fill: the substitutions only view them.
    std::vector<std::string> placeholders;
    placeholders.reserve(kPagePlaceholders.size());
    for (const auto name : kPagePlaceholders) {
        const auto value = values.find(name);
        if (value == values.end()) continue;
        placeholders.push_back("@=" + std::string(name) + "=@");
        substitutions.push_back({placeholders.back(), value->second});
    }
    return internal::fillTemplate(std::move(page), substitutions);
}

}  // namespace veltrane::test
