#include "configuration/MerchantReader.h"

#include <cmath>
#include <string_view>

#include "base/JsonNesting.h"

namespace veltrane::internal {
namespace {

using nlohmann::json;

// Same order as the Member enum: memberNamed() casts an index to a Member, and quoted() indexes
// the other way.
constexpr std::array<std::string_view, MerchantReader::Other> kMemberNames = {
    "MerID", "Currency", "VerifyReqURL", "OtherReqURL", "TrxToken", "IsAE", "CVC2", "Installment"};

// An exact, case-sensitive match; an unknown name gives Other, whose values setMember() drops.
MerchantReader::Member memberNamed(std::string_view name) {
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
        if (kMemberNames[i] == name) return static_cast<MerchantReader::Member>(i);
    }
    return MerchantReader::Other;
}

// A boolean member also takes the numbers 0 and 1.
std::optional<bool> booleanValue(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // NOLINTNEXTLINE(misc-redundant-expression): two comparisons, with 0 and with 1
    if (value.is_number() && (value == 0 || value == 1)) return value == 1;
    return std::nullopt;
}

// "Installment" as text, when it is not one: a number in decimal form (6 and 6.0 both give "6"),
// anything else as its compact JSON text.
std::string installmentText(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound keeps the cast within long long. 6.0 gives "6"; 6.5 has a fraction and falls
        // through to dump(), as "6.5".
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
            return std::to_string(static_cast<long long>(number));
        }
    }
    return value.dump();
}

std::string quoted(std::size_t member) {
    return "\"" + std::string(kMemberNames[member]) + "\"";
}

}  // namespace

// The starting values serve elements that come before the first "CVC2" or "Installment".
MerchantReader::MerchantReader(bool cvc2, std::string installmentList) {
    merchants_.cvc2 = cvc2;
    merchants_.installmentList = std::move(installmentList);
}

bool MerchantReader::start(json::value_t type) {
    if (++depth_ > kMaxJsonNesting) {
        tooDeep_ = true;
        return false;
    }
    if (depth_ == 1) {
        top_ = type == json::value_t::array ? Top::Array : Top::Object;
    } else if (depth_ == 2 && top_ == Top::Array) {
        ++elementCount_;
        if (type == json::value_t::object) {
            inElement_ = true;
            member_ = Other;
            members_ = {};
        } else {
            onlyObjects_ = false;
        }
    } else if (depth_ == 3 && inElement_) {
        if (member_ == Installment) {
            captured_ = json(type);
            captureStack_.push_back(&captured_);
        } else {
            setMember({true, false, {}, json(type)});
        }
    } else if (capturing()) {
        json& parent = *captureStack_.back();
        captureStack_.push_back(parent.is_array() ? &parent.emplace_back(type)
                                                  : &(parent[captureKey_] = json(type)));
    }
    return true;
}

bool MerchantReader::end() {
    if (capturing()) {
        captureStack_.pop_back();
        // The outermost captured container has closed, so the member is whole: [3,6] is stored
        // here and later becomes the text "[3,6]".
        if (!capturing()) setMember({true, false, {}, std::move(captured_)});
    } else if (depth_ == 2 && inElement_) {
        endElement();
    }
    --depth_;
    return true;
}

bool MerchantReader::value(json v) {
    if (depth_ == 0) {
        top_ = Top::Scalar;
    } else if (depth_ == 1 && top_ == Top::Array) {
        // Scalars count as elements too, so that elementCount_ stays the 1-based position in the
        // array.
        ++elementCount_;
        onlyObjects_ = false;
    } else if (depth_ == 2 && inElement_) {
        setMember({true, false, {}, std::move(v)});
    } else if (capturing()) {
        capture(std::move(v));
    }
    return true;
}

bool MerchantReader::string(json::string_t& v) {
    if (depth_ == 2 && inElement_) {
        // A copy of exactly its size; the parser keeps its buffer for the next text.
        setMember({true, true, v, {}});
        return true;
    }
    return value(json(std::move(v)));
}

bool MerchantReader::key(json::string_t& k) {
    if (depth_ == 2 && inElement_) {
        // Stays set until the next key; a repeated key selects the same slot again, and its later
        // value overwrites the earlier.
        member_ = memberNamed(k);
    } else if (capturing()) {
        captureKey_ = std::move(k);
    }
    return true;
}

bool MerchantReader::parse_error(std::size_t position, const std::string& /*lastToken*/,
                                 const nlohmann::detail::exception& ex) {
    // Not ex.what(): it quotes the plaintext.
    parseError_ = ParseError{ex.id, position, dynamic_cast<const json::parse_error*>(&ex) != nullptr};
    // False ends the parse. Entries gathered before the error remain in merchants_.
    return false;
}

void MerchantReader::setMember(MemberValue v) {
    // Other is also the size of members_, so it must not be used as an index.
    if (member_ != Other) members_[member_] = std::move(v);
}

void MerchantReader::capture(json v) {
    json& parent = *captureStack_.back();
    if (parent.is_array()) {
        parent.push_back(std::move(v));
    } else {
        parent[captureKey_] = std::move(v);
    }
}

void MerchantReader::endElement() {
    inElement_ = false;
    // Once the configuration is refused, the rest is only parsed.
    if (!onlyObjects_ || problem_) return;
    const auto fail = [&](std::size_t member, const char* why) {
        problem_ = "merchant #" + std::to_string(elementCount_) + ": " + quoted(member) + why;
    };
    for (const Member m : {MerID, Currency, VerifyReqURL, OtherReqURL}) {
        if (!members_[m].present) return fail(m, " is missing");
        if (!members_[m].isText) return fail(m, " is not a text");
    }
    std::array<bool, Other> flags{};
    for (const Member m : {TrxToken, IsAE, CVC2}) {
        if (!members_[m].present) {
            if (m == CVC2) continue;
            return fail(m, " is missing");
        }
        const auto flag = members_[m].isText ? std::nullopt : booleanValue(members_[m].value);
        if (!flag) return fail(m, " is not a boolean (or 0 or 1)");
        flags[m] = *flag;
    }

    LoadedMerchants& loaded = merchants_;
    if (members_[CVC2].present) {
        loaded.cvc2 = flags[CVC2];
    } else {
        loaded.missingCvc2 = true;
    }
    if (MemberValue& installment = members_[Installment]; installment.present) {
        if (installment.isText) {
            loaded.installmentList = std::move(installment.text);
        } else if (!installment.value.is_null()) {
            loaded.installmentList = installmentText(installment.value);
        }
    }
    // In key order, so that each goes in at the end.
    MerchantEntry entry;
    entry.emplace_hint(entry.end(), "CVC2", loaded.cvc2);
    entry.emplace_hint(entry.end(), "currency", std::move(members_[Currency].text));
    entry.emplace_hint(entry.end(), "installmentList", loaded.installmentList);
    entry.emplace_hint(entry.end(), "isAE", flags[IsAE]);
    entry.emplace_hint(entry.end(), "otherReqURL", std::move(members_[OtherReqURL].text));
    entry.emplace_hint(entry.end(), "trxTokenFlag", flags[TrxToken]);
    entry.emplace_hint(entry.end(), "verifyReqURL", std::move(members_[VerifyReqURL].text));
    // A later element with the same ID replaces the entry. Files are mostly in ID order: the hint makes
    // each such entry go in without a search.
    loaded.last = loaded.mersDict.insert_or_assign(loaded.mersDict.end(), std::move(members_[MerID].text),
                                                   std::move(entry));
}

}  // namespace veltrane::internal
