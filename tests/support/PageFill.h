#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "veltrane/Appearance.h"

// Fills the payment page's placeholders for the page tests with the SDK's own routines, in the
// launch's order, so that every engine sees the very page the SDK fills. The engine tests call it
// directly and the Chromium tests through veltrane-page-fill.
namespace veltrane::test {

// The order's placeholder names ("ordernumber" for "@=ordernumber=@"), in the launch's order of filling.
inline constexpr std::array<std::string_view, 13> kPagePlaceholders = {
    "ordernumber",  "amount",  "merid",    "currency",  "realCurrency", "orderdesc", "depositFlag",
    "trxTokenFlag", "trxType", "language", "queryFlag", "cvc2Flag",     "isAE"};

// The appearance's placeholder names, filled before the order's.
inline constexpr std::array<std::string_view, 7> kAppearancePlaceholders = {
    "scheme", "palette", "cornerRadius", "borderWidth", "font", "merchantName", "logo"};

// How a case of the page table is shown: `appearance` as the app would give it to setAppearance
// (its JSON form, logo paths relative to `base`; a refused one leaves the default, as the SDK
// does), in a toolkit that prefers dark when `toolkitDark`, whose UI font is `toolkitFont`.
struct PageLook {
    nlohmann::json appearance = nlohmann::json::object();
    std::string base;
    bool toolkitDark = false;
    std::string toolkitFont;
};

// `page` with the appearance's placeholders filled for `look` (or, for a name `values` holds, with
// that value instead), then every order "@=name=@" whose name `values` holds replaced by the
// escaped value. Order names that `values` lacks stay in the page as written, as a launch that
// does not fill them leaves them.
std::string fillPage(std::string page, const std::map<std::string, std::string, std::less<>>& values,
                     const PageLook& look = {});

// Why the SDK refuses `look`'s appearance; empty when it takes it.
std::string appearanceRefusal(const PageLook& look);

}  // namespace veltrane::test
