/*
 * Recomputes a request's check token to see whether the client signed it. The decoded form fields
 * become one text per candidate T05, complete but for the timestamp, and each text is hashed once
 * into a saved digest state. The search then copies that state for each second it tries, adds the
 * 14 digits of that second and compares the result with the token. One formatter writes the digits
 * for both the search and localTimestamp, so the two agree on how a moment reads.
 */
#include "CheckToken.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

namespace veltrane::sandbox {
namespace {

using Digest = std::array<unsigned char, 20>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The SDK's clock and ours may sit on either side of a second boundary.
constexpr std::chrono::seconds kClockSkew{5};

// Upper-case digits and any length but 40 give nullopt, so a token has one accepted spelling. Two
// characters make one byte: "a7" is 10 * 16 + 7 = 167.
std::optional<Digest> digestFromHex(std::string_view hex) {
    if (hex.size() != 40) return std::nullopt;
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int byte = 0;
        for (const char c : hex.substr(2 * i, 2)) {
            const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (nibble < 0) return std::nullopt;
            byte = byte * 16 + nibble;
        }
        digest[i] = static_cast<unsigned char>(byte);
    }
    return digest;
}

// The pointer is null when OpenSSL cannot allocate, so callers test it before use.
DigestContext newContext() {
    return DigestContext(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
}

// Fetched once: with EVP_sha1() every init looks the implementation up again, under a lock that all
// threads share.
const EVP_MD* sha1() {
    // A function-local static is initialised once even when several threads arrive together. The
    // fetched object is never freed, since it serves until the process ends.
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return md != nullptr ? md : EVP_sha1();
    }();
    return fetched;
}

// yyyyMMddHHmmss
using Timestamp = std::array<char, 14>;

// Local time minus UTC at a moment. Each call takes glibc's time-zone lock, which every thread
// shares: a search makes two, not one a second.
std::chrono::seconds zoneOffset(std::chrono::sys_seconds moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    // Without a usable local time the offset is zero, and the timestamp then reads as UTC.
    if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds::zero();
    return std::chrono::seconds(local.tm_gmtoff);
}

// Fills from the right, so short values get leading zeros and digits beyond `width` are dropped: 7
// in width 2 is "07". The value must not be negative, because the remainder would then fall below
// '0'.
void putDigits(char* out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// The digits of a local time: `local` is the moment shifted by its zone offset, so that the UTC
// calendar reads the local date and time.
Timestamp formatTimestamp(std::chrono::sys_seconds local) {
    // floor rounds towards the past, so the time of day stays between 00:00:00 and 23:59:59 even
    // for a moment before 1970.
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{local - day};
    Timestamp text{};
    putDigits(text.data(), static_cast<int>(date.year()), 4);
    putDigits(&text[4], static_cast<unsigned>(date.month()), 2);
    putDigits(&text[6], static_cast<unsigned>(date.day()), 2);
    putDigits(&text[8], time.hours().count(), 2);
    putDigits(&text[10], time.minutes().count(), 2);
    putDigits(&text[12], time.seconds().count(), 2);
    return text;
}

}  // namespace

// The names and their order are part of the hashed text: moving one piece changes every digest. A
// field the request lacks keeps its name with nothing after the equals sign.
std::vector<std::string> checkTokenPrefixes(const Fields& fields,
                                            std::initializer_list<std::string_view> t05s) {
    const auto value = [&](std::string_view name) { return fieldValue(fields, name); };
    // The fields are looked up once, whatever the number of T05s.
    constexpr std::size_t kTypicalLength = 256;
    std::string head;
    head.reserve(kTypicalLength);
    head.append("T03=").append(value("T03"));
    head.append("&T02=").append(value("T02"));
    head.append("&T06=").append(value("T06"));
    head.append("&T04=").append(value("T04"));
    head.append("&T05=");
    std::string tail;
    tail.reserve(kTypicalLength);
    tail.append("&T01=").append(value("T01"));
    tail.append("&T09=").append(value("T09"));
    tail.append("&T10=0");
    tail.append("&T13=").append(value("T13"));
    tail.append("&T14=").append(value("T14"));
    tail.append("&E03=").append(value("E03"));
    tail.append("&E04=").append(value("E04"));
    tail.append("&E55=").append(value("E55"));
    tail.append("&T16=").append(value("T16"));
    tail.append("&E01=").append(value("E01"));
    tail.append("&E60=").append(value("E60"));
    tail.append("&E61=").append(value("E61"));
    // The text ends in "&" because the bare timestamp digits follow directly, without a name of
    // their own.
    tail.append("&E62=&");

    std::vector<std::string> prefixes;
    prefixes.reserve(t05s.size());
    for (const auto* t05 = t05s.begin(); t05 != t05s.end(); ++t05) {
        // Looks for an equal T05 among the earlier ones, so the first keeps its place: {a, b, a}
        // gives the prefixes for a and b.
        if (std::find(t05s.begin(), t05, *t05) != t05) continue;
        std::string prefix;
        prefix.reserve(head.size() + t05->size() + tail.size());
        prefix.append(head).append(*t05).append(tail);
        prefixes.push_back(std::move(prefix));
    }
    return prefixes;
}

std::string checkTokenPrefix(const Fields& fields, std::string_view t05) {
    // front() is valid because a list of one T05 cannot be a duplicate and so yields exactly one
    // prefix.
    return std::move(checkTokenPrefixes(fields, {t05}).front());
}

std::string localTimestamp(std::chrono::system_clock::time_point moment) {
    const auto second = std::chrono::floor<std::chrono::seconds>(moment);
    const Timestamp text = formatTimestamp(second + zoneOffset(second));
    return std::string(text.data(), text.size());
}

bool checkTokenMatches(std::string_view token, const std::vector<std::string>& prefixes,
                       std::chrono::system_clock::time_point now, std::chrono::seconds window) {
    const auto expected = digestFromHex(token);
    // A malformed token is refused before any hashing.
    if (!expected) return false;

    std::vector<DigestContext> prefixContexts;
    for (const auto& prefix : prefixes) {
        DigestContext context = newContext();
        // An OpenSSL failure here counts as no match, so the check fails closed.
        if (!context || EVP_DigestInit_ex(context.get(), sha1(), nullptr) != 1 ||
            EVP_DigestUpdate(context.get(), prefix.data(), prefix.size()) != 1) {
            return false;
        }
        prefixContexts.push_back(std::move(context));
    }
    // One scratch context serves the whole search. Finalising ends a digest state, so it happens
    // on this copy and the prefix contexts stay reusable for the next second.
    const DigestContext secondContext = newContext();
    if (!secondContext) return false;

    const auto nowSecond = std::chrono::floor<std::chrono::seconds>(now);
    const auto latest = nowSecond + kClockSkew;
    const auto earliest = nowSecond - window;
    const std::chrono::seconds offset = zoneOffset(latest);
    // When both ends of the window share an offset, it is used for each second between them
    // without another lookup.
    const bool oneOffset = zoneOffset(earliest) == offset;

    const auto matchesAt = [&](std::chrono::sys_seconds second) {
        const Timestamp timestamp = formatTimestamp(second + (oneOffset ? offset : zoneOffset(second)));
        for (const auto& prefixContext : prefixContexts) {
            Digest digest{};
            unsigned int length = 0;
            if (EVP_MD_CTX_copy_ex(secondContext.get(), prefixContext.get()) != 1 ||
                EVP_DigestUpdate(secondContext.get(), timestamp.data(), timestamp.size()) != 1 ||
                EVP_DigestFinal_ex(secondContext.get(), digest.data(), &length) != 1) {
                return false;
            }
            if (digest == *expected) return true;
        }
        return false;
    };
    // The SDK signed a moment ago: the current second first, then alternately earlier and later.
    for (std::chrono::seconds step{0}; step <= window || step <= kClockSkew; ++step) {
        // The loop runs to the longer of the two limits, and each side drops out at its own. With
        // a window of 2 s and a skew of 5 s the order is 0, -1, +1, -2, +2, +3, +4, +5. The test
        // for a step above zero keeps the current second from being hashed twice.
        if (step <= window && matchesAt(nowSecond - step)) return true;
        if (step > std::chrono::seconds::zero() && step <= kClockSkew && matchesAt(nowSecond + step))
            return true;
    }
    return false;
}

}  // namespace veltrane::sandbox
