#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// How the payment page looks: the merchant's colours, corners, font, name and logo, light or dark.
// Set once, before the first page; every page the SDK shows after that (the hosted page of
// AppCoordinator::show and the embedded VeltraneWebViewController) gets it. Only typed values are
// taken, never CSS or HTML, and an appearance whose colours are hard to read is refused.
namespace veltrane {

// Each colour is "#rrggbb" (either case); an empty one keeps the SDK's own for its scheme.
struct Palette {
    std::string accent;      // the Pay button, the Cancel button's text and border, focus rings
    std::string accentText;  // text on the accent (the Pay button's label)
    std::string background;  // the page behind the cards
    std::string surface;     // the cards and the fields
    std::string text;
    std::string mutedText;  // labels of the summary, hints, notices
    std::string border;     // the fields' borders
    std::string error;      // error messages and the border of a wrong field
};

enum class ColorScheme {
    follow,  // the toolkit's preference: dark when the app's toolkit asks for a dark theme
    light,
    dark,
};

enum class FontFamily {
    system,   // the platform's UI font (the page's own list of system fonts)
    toolkit,  // the UI font of the app's toolkit (GTK's gtk-font-name, Qt's application font), else system
    sansSerif,
    serif,
    monospace,
};

inline constexpr int kMinCornerRadius = 0;  // px, of fields and buttons; the cards get 1.5 times it
inline constexpr int kMaxCornerRadius = 24;
inline constexpr int kMinBorderWidth = 1;  // px, of fields and buttons
inline constexpr int kMaxBorderWidth = 4;
inline constexpr std::size_t kMaxMerchantNameCharacters = 60;
inline constexpr std::size_t kMaxLogoBytes = std::size_t{64} * 1024;
inline constexpr int kMaxLogoPixels = 4096;  // a PNG's width and height, each

// Every field defaults to the page as it looks without an appearance.
struct Appearance {
    ColorScheme scheme = ColorScheme::follow;
    Palette light;  // over the SDK's light palette
    Palette dark;   // over the SDK's dark palette
    int cornerRadius = 8;
    int borderWidth = 2;
    FontFamily font = FontFamily::system;
    std::string merchantName;  // shown above the page's title; empty: none
    // A PNG (".png") or SVG (".svg") file, copied into the page; empty: none. An SVG with script,
    // event attributes, foreignObject, a DTD or any reference outside itself is refused.
    std::filesystem::path logo;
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
};

// Checks `appearance` whole and, when nothing is refused, makes it the one of every page shown
// from now on (a page already on screen keeps its own). When anything is refused, the appearance
// in use stays and the result says each thing refused and why. Colour pairs must meet WCAG 2.1 AA
// contrast in both schemes: 4.5:1 for text (text, muted text, the accent's text and the error on
// the background and the cards, the accent as the Cancel button's text), 3:1 for the fields'
// borders on the cards. Any thread; the logo file is read here, once.
AppearanceResult setAppearance(const Appearance& appearance);

// Reads `json`, an object of the fields above ("scheme": "follow" | "light" | "dark", "light" and
// "dark": objects of colours, "cornerRadius", "borderWidth", "font": "system" | "toolkit" |
// "sans-serif" | "serif" | "monospace", "merchantName", "logo": a path, relative to `base`), into
// `appearance`; fields it lacks keep their value. Refuses what is not of the right type or name; sets
// nothing.
AppearanceResult readAppearance(std::string_view json, const std::filesystem::path& base,
                                Appearance& appearance);

}  // namespace veltrane
