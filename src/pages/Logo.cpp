#include "pages/Logo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/Files.h"
#include "veltrane/Appearance.h"
#include "veltrane/Bytes.h"

namespace veltrane::internal {
namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXhtmlNamespace = "http://www.w3.org/1999/xhtml";

std::string lowered(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view viewOf(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::optional<std::string> pngProblem(std::string_view bytes) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // The signature, then the IHDR chunk: its length (13), its type, the width and the height.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature ||
        bytes.substr(8, 8) != std::string_view("\0\0\0\rIHDR", 8)) {
        return "not a PNG image";
    }
    const auto bigEndian = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const auto width = bigEndian(16);
    const auto height = bigEndian(20);
    if (width == 0 || height == 0 || width > kMaxLogoPixels || height > kMaxLogoPixels) {
        return "a PNG of " + std::to_string(width) + " x " + std::to_string(height) + " px; at most " +
               std::to_string(kMaxLogoPixels) + " px each way";
    }
    return std::nullopt;
}

// CSS of a style attribute or element: no reference out of the image, and no escape that could
// spell one.
std::optional<std::string> cssProblem(std::string_view css) {
    const std::string lower = lowered(css);
    if (lower.find('\\') != std::string::npos) return "CSS with an escape";
    for (const std::string_view loads : {"@import", "image-set(", "image(", "src("}) {
        if (lower.find(loads) != std::string::npos) return "CSS that loads " + std::string(loads);
    }
    for (auto at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
        const auto target = lower.find_first_not_of(" \t\r\n\f\"'", at + 4);
        if (target == std::string::npos || lower[target] != '#') return "CSS with a url() outside the image";
    }
    return std::nullopt;
}

std::optional<std::string> elementProblem(const xmlNode& element) {
    const std::string name = lowered(viewOf(element.name));
    const std::string_view space = element.ns ? viewOf(element.ns->href) : std::string_view();
    if (space == kXhtmlNamespace) return "an HTML element";
    for (const std::string_view refused :
         {"script", "foreignobject", "iframe", "embed", "object", "handler"}) {
        if (name == refused) return "a <" + std::string(viewOf(element.name)) + "> element";
    }
    for (const xmlAttr* attribute = element.properties; attribute; attribute = attribute->next) {
        const std::string attributeName = lowered(viewOf(attribute->name));
        xmlChar* raw = xmlNodeListGetString(element.doc, attribute->children, 1);
        const std::string value(viewOf(raw));
        xmlFree(raw);
        if (attributeName.rfind("on", 0) == 0) return "an event attribute (" + attributeName + ")";
        if (attributeName == "href" || attributeName == "src" || attributeName == "base") {
            if (value.empty() || value[0] != '#')
                return "a reference outside the image (" + attributeName + ")";
        }
        // An animation must not write a reference or a handler either.
        if (attributeName == "attributename") {
            const std::string target = lowered(value);
            if (target.find("href") != std::string::npos || target.rfind("on", 0) == 0) {
                return "an animation of " + value;
            }
        }
        if (const auto problem = cssProblem(value)) return *problem;
    }
    if (name == "style") {
        xmlChar* raw = xmlNodeGetContent(&element);
        auto problem = cssProblem(viewOf(raw));
        xmlFree(raw);
        if (problem) return problem;
    }
    return std::nullopt;
}

// Every node of the document, depth first, without recursion.
std::optional<std::string> documentProblem(const xmlDoc& document) {
    for (const xmlNode* node = document.children; node;) {
        switch (node->type) {
            case XML_ELEMENT_NODE:
                if (auto problem = elementProblem(*node)) return problem;
                break;
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
            case XML_COMMENT_NODE:
                break;
            case XML_PI_NODE:
                return "a processing instruction";
            default:
                return "an entity or another node an image does not need";
        }
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node && !node->next)
            node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
        if (node) node = node->next;
    }
    return std::nullopt;
}

std::optional<std::string> svgProblem(std::string_view bytes) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { xmlInitParser(); });
    // No network, no DTD loaded, no entity substituted, nothing printed.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "logo.svg", nullptr, options),
        &xmlFreeDoc);
    if (!document) return "not well-formed XML";
    if (document->intSubset || document->extSubset) return "an SVG with a DTD";
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || viewOf(root->name) != "svg" || !root->ns || viewOf(root->ns->href) != kSvgNamespace) {
        return "not an SVG image (its root is no <svg> of the SVG namespace)";
    }
    if (auto problem = documentProblem(*document)) return "an SVG with " + *problem;
    return std::nullopt;
}

}  // namespace

LogoReading logoDataUrl(const std::filesystem::path& file) {
    const std::string extension = lowered(file.extension().string());
    const bool png = extension == ".png";
    if (!png && extension != ".svg") return {"", file.string() + ": not a .png or .svg file"};
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!error && size > kMaxLogoBytes) {
        return {"", file.string() + ": " + std::to_string(size) + " bytes; at most " +
                        std::to_string(kMaxLogoBytes)};
    }
    const RegularFile read = readRegularFile(file);
    if (read.state != RegularFile::State::Read) {
        return {"", file.string() +
                        (read.state == RegularFile::State::Missing ? ": no such file" : ": cannot be read")};
    }
    auto logo = logoDataUrl(read.contents, png);
    if (!logo.refusal.empty()) logo.refusal = file.string() + ": " + logo.refusal;
    return logo;
}

LogoReading logoDataUrl(std::string_view bytes, bool png) {
    if (bytes.size() > kMaxLogoBytes) return {"", "more than " + std::to_string(kMaxLogoBytes) + " bytes"};
    if (const auto problem = png ? pngProblem(bytes) : svgProblem(bytes)) return {"", *problem};
    const auto encoded = base64Encoded(bytes);
    return {std::string(png ? "data:image/png;base64," : "data:image/svg+xml;base64,") +
                std::string(encoded->begin(), encoded->end()),
            ""};
}

}  // namespace veltrane::internal
