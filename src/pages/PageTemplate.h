#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/Bundle.h"
#include "veltrane/VeltraneParams.h"

// The payment page template and the one routine that fills it, for both page controllers and the
// coordinator's launch.
namespace veltrane::internal {

struct Substitution {
    std::string_view placeholder;
    std::string value;
};

// Which page a template is filled for: the hosted page also gets "@=realCurrency=@",
// "@=queryFlag=@" and "@=isAE=@".
enum class PageKind { hosted, embedded };

// The placeholders of the page for `request` and their values, in the order they are filled;
// `currency` and `cvc2` as the launch decided them, `isAE` for the hosted page only.
std::vector<Substitution> pageSubstitutions(PageKind kind, const VeltraneParams& request,
                                            std::string_view currency, bool cvc2, bool isAE = false);

// `text` with each placeholder replaced, in the order given, at every occurrence (case-sensitive),
// by its value HTML-escaped. The order description comes from the app, perhaps from a customer, so
// no value may add markup or script to a page that collects card numbers. Escaping leaves "@=...=@"
// text as it is, so a value holding a later placeholder is replaced again by that later step.
// An empty placeholder replaces nothing.
std::string fillTemplate(std::string text, std::span<const Substitution> substitutions);

// What a debug line says of a filled page instead of its text (which holds the order): its size and
// the placeholders ("@=name=@") still in it, by name.
std::string pageSummary(std::string_view html);

// `text` with & < > " ' and NUL replaced by their character references (a page shows U+FFFD for NUL).
std::string escapeHtml(std::string_view text);

// The resource "demo" of type "html" of `bundle`, read whole. None, with a console line saying
// which, when the file is missing, cannot be read or is not valid UTF-8.
std::optional<std::string> readPageTemplate(const Bundle& bundle);

}  // namespace veltrane::internal
