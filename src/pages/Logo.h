#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::internal {

struct LogoReading {
    std::string
        dataUrl;  // "data:image/png;base64,..." or "data:image/svg+xml;base64,..."; empty when refused
    std::string refusal;  // why it was refused, for a person
};

// The merchant's logo file as a data URL for the page, after its checks: a ".png" file must be a
// PNG of at most kMaxLogoPixels each way; an ".svg" file must parse as an SVG document with no
// DTD, no processing instruction, no script, foreignObject or embedded document, no event
// attribute, and no reference to anything outside itself (a href other than "#...", a CSS url()
// other than "url(#...)", an @import). Either at most kMaxLogoBytes.
LogoReading logoDataUrl(const std::filesystem::path& file);

// The same checks on a file's `bytes`, read as a PNG when `png`, else as an SVG.
LogoReading logoDataUrl(std::string_view bytes, bool png);

}  // namespace veltrane::internal
