#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The key/value form that gateway replies, page messages and page results share: items joined by
// "&", each a key, its first "=" and a value. Nothing is decoded: "%26", "+" and spaces stay as
// they are. Every reader of that form in the SDK goes through here.
namespace veltrane::internal {

struct KeyValue {
    std::string key;
    std::string value;
};

// The SDK's own split of one item, as Veltrane::getKeyVal does it: at the first "=" that is a
// whole character (an "=" joined by a combining mark is no separator). An item without one has
// an empty key and an empty value.
KeyValue splitItem(std::string_view item);
// The same as views into `item`.
std::pair<std::string_view, std::string_view> splitItemViews(std::string_view item);

// Calls `visit` with every item of `text`, in order, split at every "&". Empty items are kept: an
// empty text is one empty item, and "a&&b" has three.
template <class Visit>
void forEachItem(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        visit(text.substr(start, end - start));
        if (end == text.size()) return;
        start = end + 1;
    }
}

// One row of a field table: the item key and the text field of `Record` it fills.
template <class Record>
struct Field {
    std::string_view key;
    std::string Record::*member;
};
template <class Record>
using FieldTable = std::span<const Field<Record>>;

// The default splitter of readFields: splitItem.
struct SplitItem {
    KeyValue operator()(std::string_view item) const { return splitItem(item); }
};
// The default item callback of readFields: no console lines.
struct IgnoreItem {
    void operator()(const KeyValue& /*item*/) const {}
};

// Reads `text` into `record`: every item (forEachItem) is split with `splitter` (any callable
// taking the item and returning a KeyValue; a client's overridable getKeyVal where the form says
// so), then handed to `onItem` (the caller's console lines, extra fields), then compared with
// the keys of `table` in table order, exactly and case-sensitively: the first equal key sets its
// field to the value. A key that no row names sets nothing; when a key comes twice, the later item
// wins. Fields that no item sets keep what they held.
template <class Record, class Splitter = SplitItem, class OnItem = IgnoreItem>
void readFields(std::string_view text, std::type_identity_t<FieldTable<Record>> table, Record& record,
                Splitter&& splitter = {}, OnItem&& onItem = {}) {
    forEachItem(text, [&](std::string_view item) {
        KeyValue split = splitter(item);
        onItem(std::as_const(split));
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const Field<Record>& f) { return f.key == split.key; });
        if (row != table.end()) record.*(row->member) = std::move(split.value);
    });
}

}  // namespace veltrane::internal
