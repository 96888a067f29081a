#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

// Fills the payment page's placeholders for tests, as the launch will (every occurrence, in the
// launch's order), with each value HTML-escaped. Stands in for the SDK's own filling until it
// exists; the WebKitGTK tests call it directly and the Chromium tests through veltrane-page-fill.
namespace veltrane::test {

// The placeholder names ("ordernumber" for "@=ordernumber=@"), in the order of filling.
inline constexpr std::array<std::string_view, 13> kPagePlaceholders = {
    "ordernumber",  "amount",  "merid",    "currency",  "realCurrency", "orderdesc", "depositFlag",
    "trxTokenFlag", "trxType", "language", "queryFlag", "cvc2Flag",     "isAE"};

// `text` with & < > " and ' as character references, for HTML text and quoted attribute values.
std::string escapeHtml(std::string_view text);

// `page` with every "@=name=@" whose name `values` holds replaced by the escaped value. Names that
// `values` lacks stay in the page as written, as a launch that does not fill them leaves them.
std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values);

}  // namespace veltrane::test
