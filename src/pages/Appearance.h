#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/PageTemplate.h"
#include "veltrane/Appearance.h"

// The appearance as the pages use it: checked, every colour resolved, and handed to the page as
// data of its own (placeholders of the template), never as style sheet text.
namespace veltrane::internal {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

// "#rrggbb" (either case), nothing else.
std::optional<Rgb> parseColor(std::string_view text);
std::string colorText(Rgb color);  // "#rrggbb", lower case
// WCAG 2.1 contrast ratio, from 1 to 21.
double contrastRatio(Rgb first, Rgb second);

// A scheme's colours: the app's over the SDK's.
struct SchemeColors {
    Rgb accent, accentText, background, surface, text, mutedText, border, error;
};
SchemeColors sdkColors(bool dark);

// What the page gets: the checked appearance, with the logo as a data URL.
struct PageAppearance {
    ColorScheme scheme = ColorScheme::follow;
    SchemeColors light = sdkColors(false);
    SchemeColors dark = sdkColors(true);
    int cornerRadius = Appearance{}.cornerRadius;
    int borderWidth = Appearance{}.borderWidth;
    FontFamily font = FontFamily::system;
    std::string merchantName;
    std::string logoDataUrl;
};

struct AppearanceRefusal {
    std::string field;   // "light.text", "cornerRadius", "logo", ...
    std::string reason;  // for a person: what is wrong and what is allowed
};

struct AppearanceResult {
    std::vector<AppearanceRefusal> refusals;

    [[nodiscard]] bool accepted() const noexcept { return refusals.empty(); }
    // Every refusal, "field: reason", one per line; empty when accepted.
    [[nodiscard]] std::string message() const;
    // The public form: done, or refused with the message.
    [[nodiscard]] Result<> result() const;
};

// `appearance` checked whole: the page's form of it, or everything refused.
struct CheckedAppearance {
    PageAppearance page;
    AppearanceResult result;
};
CheckedAppearance checkAppearance(const Appearance& appearance);

// The pairs whose contrast falls short in `colors`, each as a refusal of `scheme` ("light").
std::vector<AppearanceRefusal> contrastRefusals(const SchemeColors& colors, std::string_view scheme);

// `json` read as readAppearance does into `appearance`, with each refusal by field; when anything
// is refused, `appearance` is left as it was.
AppearanceResult readAppearanceFields(std::string_view json, const std::filesystem::path& base,
                                      Appearance& appearance);

// The appearance of the pages shown now: the last one accepted, or the default.
PageAppearance currentAppearance();

// The scheme the page shows: the forced one, or for `follow` the toolkit's.
bool showsDark(const PageAppearance& appearance, bool toolkitPrefersDark);

// The appearance's placeholders and their values, for a page in the resolved scheme, in a toolkit
// whose UI font is `toolkitFont` (empty: none known).
std::vector<Substitution> appearanceSubstitutions(const PageAppearance& appearance, bool dark,
                                                  std::string_view toolkitFont = "");

}  // namespace veltrane::internal
