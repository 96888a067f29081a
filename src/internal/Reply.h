#pragma once

#include <span>
#include <string>
#include <string_view>

#include "veltrane/Veltrane.h"
#include "veltrane/console.h"

namespace veltrane::internal {

// One row of a reply key table: the reply key and the result field it fills.
struct ReplyField {
    std::string_view key;
    std::string VeltraneReturnArgs::*field;
};
using ReplyTable = std::span<const ReplyField>;

// Read by auth: redirect, codes, check token, masked card, expiry, transaction token.
ReplyTable authorizationReplyTable();
// Read by query and authRev: the order's status fields.
ReplyTable statusReplyTable();

// The reply keys whose values are never printed in clear.
inline constexpr auto kReplySecretKeys = console::kReplySecretKeys;

// Reads `body` into `result` with `table`: items split at every "&", each split with
// client.getKeyVal; the first table key equal to an item's key sets its field, and later items
// win. Nothing is decoded. Prints "responseString => " (secrets masked) and, with `printItems`,
// "key => " and "val => " for every item.
void readReply(Veltrane& client, const Bytes& body, ReplyTable table, VeltraneReturnArgs& result,
               bool printItems);

// "N bytes" for a body, or that there is none: the "receive data => " description.
std::string describeBody(const std::optional<Bytes>& body);

}  // namespace veltrane::internal
