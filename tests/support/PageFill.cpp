/*
 * Turns a map of values into a substitution list in the order of kPagePlaceholders, not the map's,
 * and hands it to the SDK's template routine.
 */
#include "support/PageFill.h"

#include <vector>

#include "pages/PageTemplate.h"

namespace veltrane::test {

std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values) {
    // The placeholder texts outlive the fill: the substitutions only view them.
    std::vector<std::string> placeholders;
    std::vector<internal::Substitution> substitutions;
    // Room for every name up front: a reallocation would move the strings and leave the views in
    // earlier substitutions dangling.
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
