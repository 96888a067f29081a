#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

// Fills the payment page's placeholders for the page tests with the SDK's own routine, in the
// launch's order, so that both engines see the very page the SDK fills. The WebKitGTK tests call it
// directly and the Chromium tests through veltrane-page-fill.
namespace veltrane::test {

// The placeholder names ("ordernumber" for "@=ordernumber=@"), in the launch's order of filling.
inline constexpr std::array<std::string_view, 13> kPagePlaceholders = {
    "ordernumber",  "amount",  "merid",    "currency",  "realCurrency", "orderdesc", "depositFlag",
    "trxTokenFlag", "trxType", "language", "queryFlag", "cvc2Flag",     "isAE"};

// `page` with every "@=name=@" whose name `values` holds replaced by the escaped value. Names that
// `values` lacks stay in the page as written, as a launch that does not fill them leaves them.
std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values);

}  // namespace veltrane::test
