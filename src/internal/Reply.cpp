// Reading a gateway reply: the two key tables and the key/value items.
#include "internal/Reply.h"

#include <algorithm>

#include "internal/Text.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// Keys are compared exactly, case included, so "redirectUrl" and "REDIRECTURL" need a row each
// although both fill redirectUrl; when a reply carries both, the later item stays.
constexpr internal::ReplyField kAuthorizationReply[] = {
    {"redirectUrl", &VeltraneReturnArgs::redirectUrl},
    {"retCode", &VeltraneReturnArgs::retcode},
    {"checktoken", &VeltraneReturnArgs::checktoken},
    {"resultCode", &VeltraneReturnArgs::resultCode},
    {"REDIRECTURL", &VeltraneReturnArgs::redirectUrl},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"R35", &VeltraneReturnArgs::Expiry},
    {"R34", &VeltraneReturnArgs::trxToken},
};

// A reply key without a row here is passed over silently, so reading a further status field takes
// a new row.
constexpr internal::ReplyField kStatusReply[] = {
    {"retCode", &VeltraneReturnArgs::retcode},
    {"R03", &VeltraneReturnArgs::authCode},
    {"R04", &VeltraneReturnArgs::authRRN},
    {"R05", &VeltraneReturnArgs::orderstatus},
    {"R09", &VeltraneReturnArgs::approveamount},
    {"R10", &VeltraneReturnArgs::depositamount},
    {"R12", &VeltraneReturnArgs::credamount},
    {"R14", &VeltraneReturnArgs::orderdate},
    {"R15", &VeltraneReturnArgs::paybatchnumber},
    {"R17", &VeltraneReturnArgs::capDate},
    {"R20", &VeltraneReturnArgs::credbatchnumber},
    {"R21", &VeltraneReturnArgs::credcode},
    {"R22", &VeltraneReturnArgs::credRRN},
    {"R23", &VeltraneReturnArgs::creddate},
    {"R25", &VeltraneReturnArgs::eci},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"PAYWAY", &VeltraneReturnArgs::payWay},
};

}  // namespace

namespace internal {

// The returned span views a table with static storage, so callers may keep it without copying.
ReplyTable authorizationReplyTable() {
    return kAuthorizationReply;
}
ReplyTable statusReplyTable() {
    return kStatusReply;
}

void readReply(Veltrane& client, const Bytes& body, ReplyTable table, VeltraneReturnArgs& result,
               bool printItems) {
    // A body that is not UTF-8 is read with replacement characters, so it still yields a text.
    const std::string text =
        utf8WithReplacement(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    console::print("responseString => ", console::maskValues(text, kReplySecretKeys));
    std::size_t start = 0;
    while (true) {
        // With no further "&", find gives npos and min cuts it to the text's length: "a=1&b=2"
        // gives the ends 3 and 7.
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = std::string_view(text).substr(start, end - start);
        // An item without "=" gives an empty key, which matches no row, so it changes nothing in
        // the result.
        const std::string key = client.getKeyVal(item, "key");
        const std::string value = client.getKeyVal(item, "value");
        if (printItems) {
            const bool secret =
                std::find(kReplySecretKeys.begin(), kReplySecretKeys.end(), key) != kReplySecretKeys.end();
            console::print("key => ", key);
            console::print("val => ", secret && !value.empty() ? console::kMask : std::string_view(value));
        }
        const auto row =
            std::find_if(table.begin(), table.end(), [&](const ReplyField& f) { return f.key == key; });
        // A repeated key overwrites: "retCode=00&retCode=05" leaves "05".
        if (row != table.end()) result.*(row->field) = value;
        // The test comes after the item is handled, so an empty body still passes through once as
        // one empty item, and a trailing "&" adds an empty last item.
        if (end == text.size()) break;
        start = end + 1;
    }
}

// An empty body gives "0 bytes", which stays distinct from the "no data" of an absent one.
std::string describeBody(const std::optional<Bytes>& body) {
    return body ? std::to_string(body->size()) + " bytes" : std::string("no data");
}

}  // namespace internal

// The value is all that follows the "=" found, so any further "=" in it is kept.
std::string Veltrane::getKeyVal(std::string_view keyValStr, std::string_view keyOrVal) {
    const auto equals = internal::findCharacter(keyValStr, "=");
    if (!equals) return {};
    if (keyOrVal == "key") return std::string(keyValStr.substr(0, *equals));
    if (keyOrVal == "value") return std::string(keyValStr.substr(*equals + 1));
    return {};
}

}  // namespace veltrane
