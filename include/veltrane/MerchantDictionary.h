// Every merchant entry of a client, by merchant ID.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "veltrane/MerchantEntry.h"

namespace veltrane {

// A map of merchant entries by merchant ID, read and written as a std::map. The clients made from
// one configuration file share its entries: a client's dictionary is copied only when it is changed
// through a non-const member (the first such call copies the whole map, then the client has its own).
//
// Threads: one thread at a time, as the client that holds it; clients on other threads that share
// its entries never see its writes.
// Ownership: the entries are shared by every dictionary copied from one load, and freed with the last.
// Errors: at() throws std::out_of_range for a missing merchant, as std::map's does.
// Kept names: std::map's member names (key_type, insert_or_assign, ...), which it stands in for.
// Example:
//     client.mersDict["SANDBOX-TWD"]["currency"] = "USD";  // this client's own copy from here on
//     const auto& entry = std::as_const(client.mersDict).at("SANDBOX-TWD");  // never copies
// A reference or iterator that a non-const member gave is this dictionary's alone until the
// dictionary is copied.
// NOLINTBEGIN(readability-identifier-naming): std::map's names
class MerchantDictionary {
public:
    using Map = std::map<std::string, MerchantEntry, std::less<>>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    MerchantDictionary() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): assigned from a map as the member always was
    MerchantDictionary(Map entries) : map_(std::make_shared<Map>(std::move(entries))) {}
    MerchantDictionary(std::initializer_list<value_type> entries) : MerchantDictionary(Map(entries)) {}

    // Reading never copies.
    // NOLINTNEXTLINE(google-explicit-constructor): read wherever a map is read
    operator const Map&() const { return map(); }
    [[nodiscard]] const Map& map() const { return map_ ? *map_ : noEntries(); }
    [[nodiscard]] const_iterator begin() const { return map().begin(); }
    [[nodiscard]] const_iterator end() const { return map().end(); }
    [[nodiscard]] const_iterator cbegin() const { return map().begin(); }
    [[nodiscard]] const_iterator cend() const { return map().end(); }
    [[nodiscard]] size_type size() const { return map().size(); }
    [[nodiscard]] bool empty() const { return map().empty(); }
    template <class Key>
    [[nodiscard]] const_iterator find(const Key& key) const {
        return map().find(key);
    }
    template <class Key>
    [[nodiscard]] size_type count(const Key& key) const {
        return map().count(key);
    }
    template <class Key>
    [[nodiscard]] bool contains(const Key& key) const {
        return map().contains(key);
    }
    [[nodiscard]] const MerchantEntry& at(const std::string& key) const { return map().at(key); }

    // Writing makes the map this dictionary's own first.
    [[nodiscard]] Map& edit() {
        if (!map_) {
            map_ = std::make_shared<Map>();
        } else if (map_.use_count() > 1) {
            map_ = std::make_shared<Map>(*map_);
        }
        return *map_;
    }
    [[nodiscard]] iterator begin() { return edit().begin(); }
    [[nodiscard]] iterator end() { return edit().end(); }
    template <class Key>
    [[nodiscard]] iterator find(const Key& key) {
        return edit().find(key);
    }
    [[nodiscard]] MerchantEntry& at(const std::string& key) { return edit().at(key); }
    MerchantEntry& operator[](const std::string& key) { return edit()[key]; }
    MerchantEntry& operator[](std::string&& key) { return edit()[std::move(key)]; }
    template <class... Arguments>
    std::pair<iterator, bool> emplace(Arguments&&... arguments) {
        return edit().emplace(std::forward<Arguments>(arguments)...);
    }
    template <class Value>
    std::pair<iterator, bool> insert_or_assign(const std::string& key, Value&& value) {
        return edit().insert_or_assign(key, std::forward<Value>(value));
    }
    std::pair<iterator, bool> insert(value_type value) { return edit().insert(std::move(value)); }
    size_type erase(const std::string& key) { return edit().erase(key); }
    iterator erase(iterator at) {
        if (map_.use_count() <= 1) return map_->erase(at);
        const std::string key = at->first;  // `at` is in the shared map: the same entry in our own
        Map& own = edit();
        return own.erase(own.find(key));
    }
    void clear() { map_.reset(); }

    friend bool operator==(const MerchantDictionary& a, const MerchantDictionary& b) {
        return a.map() == b.map();
    }

private:
    static const Map& noEntries() {
        static const Map none;
        return none;
    }

    std::shared_ptr<Map> map_;  // null: no entries
};
// NOLINTEND(readability-identifier-naming)

}  // namespace veltrane
