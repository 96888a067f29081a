#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "veltrane/Result.h"
#include "veltrane/export.h"

namespace veltrane {

// How the payment page looks: the merchant's colours, corners, font, name and logo, light or dark.
// Set once, before the first page; every page the SDK shows after that (the hosted page of
// AppCoordinator::show and the embedded VeltraneWebViewController) gets it. Only typed values are
// taken, never CSS or HTML, and an appearance whose colours are hard to read is refused.
//
// Threads: setAppearance and readAppearance may be called from any thread; a page takes the
// appearance in use when it is filled, on the main thread.
// Ownership: values; the SDK keeps a copy of an accepted appearance, its logo read into it.
// Errors: a Result refused with ResultCode::invalidArgument, its message one line per thing
// refused ("light.text: text #9aa0a6 on background #eef1f5 has a contrast of 2.33:1, below the
// 4.50:1 that text needs"); nothing throws, and a refused appearance changes nothing.
// Kept names: none; every name here is the SDK's own.
// Example (docs/pages.md, "Appearance"):
//     veltrane::Appearance appearance;
//     appearance.merchantName = "Oolong Tea House";
//     appearance.light.accent = "#1f6f4a";
//     if (const auto set = veltrane::setAppearance(appearance); !set) std::cerr << set.message() << "\n";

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

// Checks `appearance` whole and, when nothing is refused, makes it the one of every page shown
// from now on (a page already on screen keeps its own). When anything is refused, the appearance
// in use stays and the message says each thing refused ("field: reason", one per line). Colour pairs must
// meet WCAG 2.1 AA contrast in both schemes: 4.5:1 for text (text, muted text, the accent's text and the
// error on the background and the cards, the accent as the Cancel button's text), 3:1 for the fields' borders
// on the cards. Any thread; the logo file is read here, once.
VELTRANE_EXPORT Result<> setAppearance(const Appearance& appearance);

// Reads `json`, an object of the fields above ("scheme": "follow" | "light" | "dark", "light" and
// "dark": objects of colours, "cornerRadius", "borderWidth", "font": "system" | "toolkit" |
// "sans-serif" | "serif" | "monospace", "merchantName", "logo": a path, relative to `base`); the
// fields it lacks keep their defaults. Refuses what is not of the right type or name; the values
// themselves are checked by setAppearance.
VELTRANE_EXPORT Result<Appearance> readAppearance(std::string_view json, const std::filesystem::path& base);

}  // namespace veltrane
