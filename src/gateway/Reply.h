#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/KeyValue.h"
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"

namespace veltrane::internal {

// Splits an item with the client's overridable getKeyVal, once for the key, once for the value: how
// replies and page texts are read.
struct SplitWithClient {
    Veltrane& client;
    KeyValue operator()(std::string_view item) const {
        return {client.getKeyVal(item, "key"), client.getKeyVal(item, "value")};
    }
};

// A reply key table: each reply key and the result field it fills.
using ReplyTable = FieldTable<VeltraneReturnArgs>;

// Read by auth: redirect, codes, check token, masked card, expiry, transaction token.
ReplyTable authorizationReplyTable();
// Read by query and authRev: the order's status fields.
ReplyTable statusReplyTable();

// Reads `body` into `result` with `table` (readFields), each item split with client.getKeyVal. Prints
// "responseString => " (secrets masked) and, with `printItems`, "key => " and "val => " for every item
// (secrets masked), all at info.
void readReply(Veltrane& client, const Bytes& body, ReplyTable table, VeltraneReturnArgs& result,
               bool printItems);

// "N bytes" for a body, or that there is none: the "receive data => " description.
std::string describeBody(const std::optional<Bytes>& body);

}  // namespace veltrane::internal
