#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "veltrane/MerchantEntry.h"

namespace veltrane::internal {

// The merchants of a decrypted configuration, as the loader applies them to a client once every
// element has been read.
struct LoadedMerchants {
    std::map<std::string, MerchantEntry, std::less<>> mersDict;
    // The entry of the last element read (none before the first).
    std::map<std::string, MerchantEntry, std::less<>>::const_iterator last = mersDict.end();
    // The last values present; they start as the client's.
    bool cvc2 = false;
    std::string installmentList;
    bool missingCvc2 = false;  // an element had no "CVC2" (codes::kNoCvc2Setting)
};

// Reads the decrypted merchant array in one pass, straight into the merchant entries: no tree of
// the whole array is built. It follows nlohmann's event interface (json::sax_parse), and reads
// exactly what a parse into a tree would give: the last of repeated keys counts, and
// "Installment" of any JSON type.
class MerchantReader {
public:
    using json = nlohmann::json;  // NOLINT(readability-identifier-naming): nlohmann's own name for it

    MerchantReader(bool cvc2, std::string installmentList);

    // After the parse. When too deep (an array or object nested deeper than kMaxJsonNesting), the
    // parse stopped there.
    [[nodiscard]] bool tooDeep() const { return tooDeep_; }
    [[nodiscard]] bool isArray() const { return top_ == Top::Array; }
    [[nodiscard]] std::size_t elementCount() const { return elementCount_; }
    // An array whose elements are all objects.
    [[nodiscard]] bool isArrayOfObjects() const { return isArray() && onlyObjects_; }
    // The first element with a missing or mistyped member: "merchant #N: ..." (1-based).
    [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }
    // Set when the text was not JSON.
    struct ParseError {
        int id = 0;
        std::size_t byte = 0;
        bool syntax = true;  // a syntax error (at `byte`); otherwise a number out of range
    };
    [[nodiscard]] const std::optional<ParseError>& parseError() const { return parseError_; }
    // The entries; complete only when the array of objects was read without a problem.
    LoadedMerchants& merchants() { return merchants_; }

    // nlohmann's event interface, by the names it calls.
    // NOLINTBEGIN(readability-identifier-naming)
    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return value(json(v)); }
    bool string(json::string_t& v);
    bool binary(json::binary_t& v) { return value(json(std::move(v))); }
    bool start_object(std::size_t /*elements*/) { return start(json::value_t::object); }
    bool key(json::string_t& k);
    bool end_object() { return end(); }
    bool start_array(std::size_t /*elements*/) { return start(json::value_t::array); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& ex);
    // NOLINTEND(readability-identifier-naming)

    // The members of an element the loader reads, in the order they are checked, each named after
    // its key in the file.
    // NOLINTBEGIN(readability-identifier-naming)
    enum Member : std::size_t {
        MerID,
        Currency,
        VerifyReqURL,
        OtherReqURL,
        TrxToken,
        IsAE,
        CVC2,
        Installment,
        Other
    };
    // NOLINTEND(readability-identifier-naming)

private:
    enum class Top { None, Array, Object, Scalar };  // NOLINT(readability-identifier-naming): older CamelCase

    // A member's value: a text kept as it is, anything else as JSON.
    // NOLINTNEXTLINE(bugprone-exception-escape): its moves are std::string's and json's, both noexcept
    struct MemberValue {
        bool present = false;
        bool isText = false;
        std::string text;
        json value;
    };

    bool start(json::value_t type);
    bool end();
    bool value(json v);
    bool text(std::string&& v);
    void setMember(MemberValue v);
    void endElement();
    // The structured "Installment" being built, for its compact JSON text.
    void capture(json v);
    [[nodiscard]] bool capturing() const { return !captureStack_.empty(); }

    Top top_ = Top::None;
    std::size_t depth_ = 0;  // containers open
    bool tooDeep_ = false;
    std::size_t elementCount_ = 0;
    bool onlyObjects_ = true;
    bool inElement_ = false;  // an element object is open at depth 2
    Member member_ = Other;   // whose value comes next, in the element
    std::array<MemberValue, Other> members_;
    json captured_;
    std::vector<json*> captureStack_;
    std::string captureKey_;
    std::optional<std::string> problem_;
    std::optional<ParseError> parseError_;
    LoadedMerchants merchants_;
};

}  // namespace veltrane::internal
