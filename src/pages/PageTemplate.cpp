#include "pages/PageTemplate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "base/Text.h"
#include "pages/Appearance.h"
#include "platform/Backend.h"
#include "veltrane/console.h"

namespace veltrane::internal {

// Reads the input once and writes to a separate string, so the ampersand of a reference just
// written is not escaped again. Bytes of multi-byte UTF-8 characters match no case and pass
// through unchanged.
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
            case '\0':
                escaped += "&#0;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::vector<Substitution> pageSubstitutions(PageKind kind, const VeltraneParams& request,
                                            std::string_view currency, bool cvc2, bool isAE) {
    const bool hosted = kind == PageKind::hosted;
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    const PageAppearance appearance = currentAppearance();
    const ToolkitLook toolkit = backend()->toolkitLook();
    std::vector<Substitution> substitutions =
        appearanceSubstitutions(appearance, showsDark(appearance, toolkit.prefersDark), toolkit.fontFamily);
    substitutions.insert(substitutions.end(), {
                                                  {"@=ordernumber=@", request.orderNo},
                                                  {"@=amount=@", request.amount},
                                                  {"@=merid=@", request.storeID},
                                                  {"@=currency=@", std::string(currency)},
                                              });
    if (hosted) substitutions.push_back({"@=realCurrency=@", std::string(currency)});
    substitutions.insert(substitutions.end(), {
                                                  {"@=orderdesc=@", request.orderDesc},
                                                  {"@=depositFlag=@", request.depositFlag},
                                                  {"@=trxTokenFlag=@", request.trxTokenFlag},
                                                  {"@=trxType=@", request.transType},
                                                  {"@=language=@", request.language},
                                              });
    if (hosted) substitutions.push_back({"@=queryFlag=@", request.queryFlag});
    substitutions.push_back({"@=cvc2Flag=@", flag(cvc2)});
    if (hosted) substitutions.push_back({"@=isAE=@", flag(isAE)});
    return substitutions;
}

std::string fillTemplate(std::string text, std::span<const Substitution> substitutions) {
    for (const Substitution& substitution : substitutions) {
        // An empty search string matches at every position, and each insertion lengthens the text
        // as far as the search moves on, so the inner loop would never end.
        if (substitution.placeholder.empty()) continue;
        const std::string value = escapeHtml(substitution.value);
        // Searching on after each inserted value: a value holding its own placeholder is kept.
        for (std::size_t at = text.find(substitution.placeholder); at != std::string::npos;
             at = text.find(substitution.placeholder, at + value.size())) {
            text.replace(at, substitution.placeholder.size(), value);
        }
    }
    return text;
}

std::optional<std::string> readPageTemplate(const Bundle& bundle) {
    const auto path = bundle.pathForResource("demo", "html");
    if (!path) {
        console::warn("page template missing: no demo.html in", bundle.bundlePath().string());
        return std::nullopt;
    }
    std::ifstream file(*path, std::ios::binary);
    std::string text;
    if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file || file.bad()) {
        console::warn("page template unreadable:", path->string());
        return std::nullopt;
    }
    if (!isUtf8(text)) {
        console::warn("page template is not UTF-8 text:", path->string());
        return std::nullopt;
    }
    return text;
}

std::string pageSummary(std::string_view html) {
    std::vector<std::string_view> unfilled;
    // The next search starts just past this opening mark, not past the closing one, so a stray
    // "@=" cannot hide a real placeholder. In "@=a b @=amount=@" the first candidate is refused
    // for its spaces and the second is still found.
    for (auto start = html.find("@="); start != std::string_view::npos; start = html.find("@=", start + 2)) {
        const auto end = html.find("=@", start + 2);
        // With no closing mark after this opening, no later opening can have one either.
        if (end == std::string_view::npos) break;
        const auto name = html.substr(start + 2, end - start - 2);
        // Only 1 to 32 letters or digits count as a name, which keeps ordinary page text lying
        // between two marks out of the summary.
        const bool placeholderName =
            !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0;
            });
        if (!placeholderName) continue;
        const auto placeholder = html.substr(start, end + 2 - start);
        // A placeholder that occurs several times is listed and counted once, in order of first
        // appearance.
        if (std::find(unfilled.begin(), unfilled.end(), placeholder) == unfilled.end())
            unfilled.push_back(placeholder);
    }
    std::string summary = std::to_string(html.size()) + " bytes, ";
    if (unfilled.empty()) return summary + "every placeholder filled";
    summary += std::to_string(unfilled.size()) + " placeholder(s) not filled:";
    for (const auto placeholder : unfilled) summary.append(" ").append(placeholder);
    return summary;
}

}  // namespace veltrane::internal
