// Reading a gateway reply: the two key tables and the key/value items.
#include "gateway/Reply.h"

#include <algorithm>

#include "base/KeyValue.h"
#include "base/Text.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// "redirectUrl" and "REDIRECTURL" are two spellings that fill the same field, so callers look in
// one place whichever the reply uses.
constexpr internal::Field<VeltraneReturnArgs> kAuthorizationReply[] = {
    {"redirectUrl", &VeltraneReturnArgs::redirectUrl},
    {"retCode", &VeltraneReturnArgs::retcode},
    {"checktoken", &VeltraneReturnArgs::checktoken},
    {"resultCode", &VeltraneReturnArgs::resultCode},
    {"REDIRECTURL", &VeltraneReturnArgs::redirectUrl},
    {"R37", &VeltraneReturnArgs::MaskPan},
    {"R35", &VeltraneReturnArgs::Expiry},
    {"R34", &VeltraneReturnArgs::trxToken},
};

// Shares retCode and R37 with the authorization table, filling the same fields. It has no entry
// for the redirect, check token, R34 or R35, so a status reply that carries them does not fill
// those fields through this table.
constexpr internal::Field<VeltraneReturnArgs> kStatusReply[] = {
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

// The array has static storage, so a table that refers to it stays valid for the whole run.
ReplyTable authorizationReplyTable() {
    return kAuthorizationReply;
}
ReplyTable statusReplyTable() {
    return kStatusReply;
}

void readReply(Veltrane& client, const Bytes& body, ReplyTable table, VeltraneReturnArgs& result,
               bool printItems) {
    // A body that is not UTF-8 is read with replacement characters, so it still yields a text.
    // Gateway replies are ASCII: read in place.
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    std::string converted;
    const std::string_view text = isAscii(bytes) ? bytes : (converted = utf8WithReplacement(bytes));
    console::printMasked(console::Level::info, "responseString => ", text, console::kReplySecretKeys);
    const auto printItem = [printItems](const KeyValue& item) {
        if (!printItems || !console::enabled(console::Level::info)) return;
        const bool secret = std::find(console::kReplySecretKeys.begin(), console::kReplySecretKeys.end(),
                                      item.key) != console::kReplySecretKeys.end();
        console::print("key => ", item.key);
        // A value of its own can still carry an address with "?checktoken=".
        if (secret && !item.value.empty()) {
            console::print("val => ", console::kMask);
        } else {
            console::printMasked(console::Level::info, "val => ", item.value, console::kReplySecretKeys);
        }
    };
    readFields(text, table, result, SplitWithClient{client}, printItem);
}

// An empty body and a missing one read differently: an engaged optional of size 0 gives "0 bytes",
// an unset one "no data".
std::string describeBody(const std::optional<Bytes>& body) {
    return body ? std::to_string(body->size()) + " bytes" : std::string("no data");
}

}  // namespace internal

// The selector is matched exactly: "key" and "value" each split the item anew and return one half
// as an owned copy, while "Key" or any other word gives an empty string, which looks the same as
// an empty half.
std::string Veltrane::getKeyVal(std::string_view keyValStr, std::string_view keyOrVal) {
    if (keyOrVal == "key") return std::string(internal::splitItemViews(keyValStr).first);
    if (keyOrVal == "value") return std::string(internal::splitItemViews(keyValStr).second);
    return {};
}

}  // namespace veltrane
