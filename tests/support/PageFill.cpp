#include "support/PageFill.h"

namespace veltrane::test {

std::string escapeHtml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values) {
    for (const auto name : kPagePlaceholders) {
        const auto value = values.find(name);
        if (value == values.end()) continue;
        const std::string placeholder = "@=" + std::string(name) + "=@";
        const std::string replacement = escapeHtml(value->second);
        for (auto at = page.find(placeholder); at != std::string::npos;
             at = page.find(placeholder, at + replacement.size())) {
            page.replace(at, placeholder.size(), replacement);
        }
    }
    return page;
}

}  // namespace veltrane::test
