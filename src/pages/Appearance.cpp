#include "pages/Appearance.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/JsonNesting.h"
#include "base/Slot.h"
#include "base/Text.h"
#include "pages/Logo.h"

namespace veltrane {
namespace internal {

std::string AppearanceResult::message() const {
    std::string text;
    for (const auto& refusal : refusals) {
        if (!text.empty()) text += '\n';
        text += refusal.field + ": " + refusal.reason;
    }
    return text;
}

Result<> AppearanceResult::result() const {
    if (accepted()) return {};
    return Refusal{ResultCode::invalidArgument, message()};
}

namespace {

PageAppearance defaultAppearance() {
    return {};
}

constinit Slot<PageAppearance> appearanceInUse(&defaultAppearance);

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

double linear(std::uint8_t channel) {
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(Rgb color) {
    return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

// `weight` of `first`, the rest of `second`, channel by channel.
Rgb mix(Rgb first, Rgb second, double weight) {
    const auto channel = [weight](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(a * weight + b * (1.0 - weight)));
    };
    return {channel(first.red, second.red), channel(first.green, second.green),
            channel(first.blue, second.blue)};
}

// The card brand's badge: a tint of the accent on the card, under text.
Rgb badgeColor(const SchemeColors& colors) {
    return mix(colors.accent, colors.surface, 0.12);
}

// The Pay button pressed or busy: the accent moved away from its text, so the label stays legible.
Rgb accentStrong(const SchemeColors& colors) {
    const bool lightText = luminance(colors.accentText) > luminance(colors.accent);
    return mix(colors.accent, lightText ? Rgb{0, 0, 0} : Rgb{255, 255, 255}, 0.75);
}

struct ColorField {
    const char* name;
    std::string Palette::*given;
    Rgb SchemeColors::*resolved;
};

constexpr std::array<ColorField, 8> kColorFields = {{
    {"accent", &Palette::accent, &SchemeColors::accent},
    {"accentText", &Palette::accentText, &SchemeColors::accentText},
    {"background", &Palette::background, &SchemeColors::background},
    {"surface", &Palette::surface, &SchemeColors::surface},
    {"text", &Palette::text, &SchemeColors::text},
    {"mutedText", &Palette::mutedText, &SchemeColors::mutedText},
    {"border", &Palette::border, &SchemeColors::border},
    {"error", &Palette::error, &SchemeColors::error},
}};

constexpr double kTextContrast = 4.5;
constexpr double kComponentContrast = 3.0;

struct ContrastPair {
    const char* foreground;  // a field of the palette
    const char* background;  // a field of the palette, or "badge"
    double minimum;
    const char* what;
};

// The pairs the page shows: every text on what it sits on, and the fields' borders on the cards.
constexpr std::array<ContrastPair, 10> kContrastPairs = {{
    {"text", "background", kTextContrast, "text"},
    {"text", "surface", kTextContrast, "text"},
    {"mutedText", "background", kTextContrast, "text"},
    {"mutedText", "surface", kTextContrast, "text"},
    {"accentText", "accent", kTextContrast, "text"},
    {"accent", "surface", kTextContrast, "text (the Cancel button's label)"},
    {"error", "background", kTextContrast, "text"},
    {"error", "surface", kTextContrast, "text"},
    {"text", "badge", kTextContrast, "text (the card brand's badge, the accent 12% over the surface)"},
    {"border", "surface", kComponentContrast, "a field's border"},
}};

Rgb colorNamed(const SchemeColors& colors, std::string_view name) {
    if (name == "badge") return badgeColor(colors);
    for (const auto& field : kColorFields) {
        if (name == field.name) return colors.*field.resolved;
    }
    return {};
}

// Two decimals, cut rather than rounded, so a ratio just short of its minimum never reads as it.
std::string ratioText(double ratio) {
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.2f", std::floor(ratio * 100.0) / 100.0);
    return buffer.data();
}

std::optional<std::string> merchantNameProblem(std::string_view name) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    auto remaining = static_cast<utf8proc_ssize_t>(name.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length <= 0) return "not UTF-8 text";
        if (utf8proc_category(codepoint) == UTF8PROC_CATEGORY_CC) return "holds a control character";
        bytes += length;
        remaining -= length;
    }
    if (characterCount(name) > kMaxMerchantNameCharacters) {
        return "longer than " + std::to_string(kMaxMerchantNameCharacters) + " characters";
    }
    return std::nullopt;
}

const char* fontName(FontFamily font) {
    switch (font) {
        case FontFamily::system:
            return "system";
        case FontFamily::toolkit:
            return "toolkit";
        case FontFamily::sansSerif:
            return "sans-serif";
        case FontFamily::serif:
            return "serif";
        case FontFamily::monospace:
            return "monospace";
    }
    return nullptr;
}

const char* schemeName(ColorScheme scheme) {
    switch (scheme) {
        case ColorScheme::follow:
            return "follow";
        case ColorScheme::light:
            return "light";
        case ColorScheme::dark:
            return "dark";
    }
    return nullptr;
}

// A family name the page can quote as it is: letters, digits, spaces, ".", "-" and "_".
bool plainFamilyName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    auto remaining = static_cast<utf8proc_ssize_t>(name.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const auto length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length <= 0) return false;
        const auto category = utf8proc_category(codepoint);
        const bool letterOrDigit = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;
        if (!letterOrDigit && codepoint != ' ' && codepoint != '.' && codepoint != '-' && codepoint != '_') {
            return false;
        }
        bytes += length;
        remaining -= length;
    }
    return true;
}

// The page's name of the font: the toolkit's as "toolkit:Family", the system's when it has none.
std::string pageFont(FontFamily font, std::string_view toolkitFont) {
    if (font != FontFamily::toolkit) return fontName(font);
    return plainFamilyName(toolkitFont) ? "toolkit:" + std::string(toolkitFont) : "system";
}

void checkPalette(const Palette& given, std::string_view scheme, SchemeColors& colors,
                  std::vector<AppearanceRefusal>& refusals) {
    bool complete = true;
    for (const auto& field : kColorFields) {
        const std::string& text = given.*field.given;
        if (text.empty()) continue;
        if (const auto color = parseColor(text)) {
            colors.*field.resolved = *color;
        } else {
            complete = false;
            refusals.push_back({std::string(scheme) + "." + field.name, "not a colour of the form #rrggbb"});
        }
    }
    if (!complete) return;  // contrast is judged on the colours the page would show
    const auto shortfalls = contrastRefusals(colors, scheme);
    refusals.insert(refusals.end(), shortfalls.begin(), shortfalls.end());
}

}  // namespace

std::optional<Rgb> parseColor(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::array<std::uint8_t, 3> channels{};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int high = hexDigit(text[1 + 2 * i]);
        const int low = hexDigit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Rgb{channels[0], channels[1], channels[2]};
}

std::string colorText(Rgb color) {
    std::array<char, 8> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "#%02x%02x%02x", color.red, color.green, color.blue);
    return buffer.data();
}

double contrastRatio(Rgb first, Rgb second) {
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

SchemeColors sdkColors(bool dark) {
    const auto c = [](std::string_view text) { return *parseColor(text); };
    if (dark) {
        return {c("#8ab8f0"), c("#0b1a2b"), c("#121519"), c("#1d2228"),
                c("#e8ecf1"), c("#aab4c2"), c("#7b8696"), c("#ff8a80")};
    }
    return {c("#0b57a4"), c("#ffffff"), c("#eef1f5"), c("#ffffff"),
            c("#1b1f24"), c("#4a5361"), c("#8a94a3"), c("#b3261e")};
}

std::vector<AppearanceRefusal> contrastRefusals(const SchemeColors& colors, std::string_view scheme) {
    std::vector<AppearanceRefusal> refusals;
    for (const auto& pair : kContrastPairs) {
        const Rgb foreground = colorNamed(colors, pair.foreground);
        const Rgb background = colorNamed(colors, pair.background);
        const double ratio = contrastRatio(foreground, background);
        if (ratio >= pair.minimum) continue;
        refusals.push_back({std::string(scheme) + "." + pair.foreground,
                            std::string(pair.foreground) + " " + colorText(foreground) + " on " +
                                pair.background + " " + colorText(background) + " has a contrast of " +
                                ratioText(ratio) + ":1, below the " + ratioText(pair.minimum) + ":1 that " +
                                pair.what + " needs"});
    }
    return refusals;
}

CheckedAppearance checkAppearance(const Appearance& appearance) {
    CheckedAppearance checked;
    auto& page = checked.page;
    auto& refusals = checked.result.refusals;
    if (schemeName(appearance.scheme)) {
        page.scheme = appearance.scheme;
    } else {
        refusals.push_back({"scheme", "not follow, light or dark"});
    }
    checkPalette(appearance.light, "light", page.light, refusals);
    checkPalette(appearance.dark, "dark", page.dark, refusals);
    const auto inBounds = [&](const char* field, int value, int low, int high, int& into) {
        if (value >= low && value <= high) {
            into = value;
        } else {
            refusals.push_back({field, std::to_string(value) + " px is outside " + std::to_string(low) +
                                           " to " + std::to_string(high) + " px"});
        }
    };
    inBounds("cornerRadius", appearance.cornerRadius, kMinCornerRadius, kMaxCornerRadius, page.cornerRadius);
    inBounds("borderWidth", appearance.borderWidth, kMinBorderWidth, kMaxBorderWidth, page.borderWidth);
    if (fontName(appearance.font)) {
        page.font = appearance.font;
    } else {
        refusals.push_back({"font", "not one of system, toolkit, sans-serif, serif, monospace"});
    }
    if (const auto problem = merchantNameProblem(appearance.merchantName)) {
        refusals.push_back({"merchantName", *problem});
    } else {
        page.merchantName = appearance.merchantName;
    }
    if (!appearance.logo.empty()) {
        auto logo = logoDataUrl(appearance.logo);
        if (logo.dataUrl.empty()) {
            refusals.push_back({"logo", std::move(logo.refusal)});
        } else {
            page.logoDataUrl = std::move(logo.dataUrl);
        }
    }
    return checked;
}

PageAppearance currentAppearance() {
    return appearanceInUse.get();
}

bool showsDark(const PageAppearance& appearance, bool toolkitPrefersDark) {
    return appearance.scheme == ColorScheme::dark ||
           (appearance.scheme == ColorScheme::follow && toolkitPrefersDark);
}

std::vector<Substitution> appearanceSubstitutions(const PageAppearance& appearance, bool dark,
                                                  std::string_view toolkitFont) {
    const SchemeColors& colors = dark ? appearance.dark : appearance.light;
    const Rgb strong = accentStrong(colors);
    // Custom properties of the page, by name; the page sets each through its style's CSSOM.
    const nlohmann::json palette = {
        {"accent", colorText(colors.accent)},
        {"accent-text", colorText(colors.accentText)},
        {"accent-strong", colorText(strong)},
        {"background", colorText(colors.background)},
        {"surface", colorText(colors.surface)},
        {"text", colorText(colors.text)},
        {"muted-text", colorText(colors.mutedText)},
        {"border", colorText(colors.border)},
        {"error", colorText(colors.error)},
        {"frame", colorText(mix(colors.border, colors.surface, 0.38))},
        {"divider", colorText(mix(colors.border, colors.surface, 0.25))},
        {"readonly", colorText(mix(colors.background, colors.surface, 0.7))},
        {"badge", colorText(badgeColor(colors))},
        {"disabled", colorText(mix(colors.border, colors.surface, 0.35))},
        {"spinner-track", colorText(mix(colors.accentText, strong, 0.45))},
    };
    return {
        {"@=scheme=@", dark ? "dark" : "light"},
        {"@=palette=@", palette.dump()},
        {"@=cornerRadius=@", std::to_string(appearance.cornerRadius)},
        {"@=borderWidth=@", std::to_string(appearance.borderWidth)},
        {"@=font=@", pageFont(appearance.font, toolkitFont)},
        {"@=merchantName=@", appearance.merchantName},
        {"@=logo=@", appearance.logoDataUrl},
    };
}

AppearanceResult readAppearanceFields(std::string_view json, const std::filesystem::path& base,
                                      Appearance& appearance) {
    AppearanceResult result;
    auto& refusals = result.refusals;
    const auto parsed = nestsDeeperThan(json, 4) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                 : nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object()) {
        refusals.push_back({"(file)", "not a JSON object"});
        return result;
    }
    Appearance read = appearance;
    const auto text = [&](const nlohmann::json& value, const std::string& field, std::string& into) {
        if (value.is_string()) {
            into = value.get<std::string>();
        } else {
            refusals.push_back({field, "not a text"});
        }
    };
    const auto number = [&](const nlohmann::json& value, const std::string& field, int& into) {
        if (value.is_number_integer() && value.get<long long>() >= -1000 && value.get<long long>() <= 1000) {
            into = value.get<int>();
        } else {
            refusals.push_back({field, "not a whole number of px"});
        }
    };
    const auto choice = [&](const nlohmann::json& value, const std::string& field, auto& into, auto&& nameOf,
                            auto... options) {
        const std::string name = value.is_string() ? value.get<std::string>() : "";
        for (const auto option : {options...}) {
            if (name == nameOf(option)) {
                into = option;
                return;
            }
        }
        refusals.push_back({field, "not one of the names allowed"});
    };
    for (const auto& item : parsed.items()) {
        const std::string& key = item.key();
        const nlohmann::json& value = item.value();
        if (key == "scheme") {
            choice(value, key, read.scheme, schemeName, ColorScheme::follow, ColorScheme::light,
                   ColorScheme::dark);
        } else if (key == "light" || key == "dark") {
            Palette& palette = key == "light" ? read.light : read.dark;
            if (!value.is_object()) {
                refusals.push_back({key, "not an object of colours"});
                continue;
            }
            for (const auto& colorItem : value.items()) {
                const std::string& colorKey = colorItem.key();
                const nlohmann::json& color = colorItem.value();
                const auto* const field =
                    std::find_if(kColorFields.begin(), kColorFields.end(),
                                 [&](const auto& known) { return colorKey == known.name; });
                std::string name = key;
                name.append(".").append(colorKey);
                if (field == kColorFields.end()) {
                    refusals.push_back({std::move(name), "not a colour of the palette"});
                } else {
                    text(color, name, palette.*field->given);
                }
            }
        } else if (key == "cornerRadius") {
            number(value, key, read.cornerRadius);
        } else if (key == "borderWidth") {
            number(value, key, read.borderWidth);
        } else if (key == "font") {
            choice(value, key, read.font, fontName, FontFamily::system, FontFamily::toolkit,
                   FontFamily::sansSerif, FontFamily::serif, FontFamily::monospace);
        } else if (key == "merchantName") {
            text(value, key, read.merchantName);
        } else if (key == "logo") {
            std::string logo;
            text(value, key, logo);
            read.logo = logo.empty() ? std::filesystem::path() : base / logo;
        } else {
            refusals.push_back({key, "not a field of the appearance"});
        }
    }
    if (result.accepted()) appearance = std::move(read);
    return result;
}

}  // namespace internal

Result<> setAppearance(const Appearance& appearance) {
    auto checked = internal::checkAppearance(appearance);
    if (checked.result.accepted()) internal::appearanceInUse.exchange(std::move(checked.page));
    return checked.result.result();
}

Result<Appearance> readAppearance(std::string_view json, const std::filesystem::path& base) {
    Appearance appearance;
    const auto read = internal::readAppearanceFields(json, base, appearance);
    if (!read.accepted()) return Refusal{ResultCode::invalidArgument, read.message()};
    return appearance;
}

}  // namespace veltrane
