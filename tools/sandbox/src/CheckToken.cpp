#include "CheckToken.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>

namespace veltrane::sandbox {
namespace {

using Digest = std::array<unsigned char, 20>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The SDK's clock and ours may sit on either side of a second boundary.
constexpr std::chrono::seconds kClockSkew{5};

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

DigestContext newContext() {
    return DigestContext(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
}

}  // namespace

std::string checkTokenPrefix(const Fields& fields, std::string_view t05) {
    const auto value = [&](std::string_view name) { return fieldValue(fields, name); };
    std::string text;
    text.append("T03=").append(value("T03"));
    text.append("&T02=").append(value("T02"));
    text.append("&T06=").append(value("T06"));
    text.append("&T04=").append(value("T04"));
    text.append("&T05=").append(t05);
    text.append("&T01=").append(value("T01"));
    text.append("&T09=").append(value("T09"));
    text.append("&T10=0");
    text.append("&T13=").append(value("T13"));
    text.append("&T14=").append(value("T14"));
    text.append("&E03=").append(value("E03"));
    text.append("&E04=").append(value("E04"));
    text.append("&E55=").append(value("E55"));
    text.append("&T16=").append(value("T16"));
    text.append("&E01=").append(value("E01"));
    text.append("&E60=").append(value("E60"));
    text.append("&E61=").append(value("E61"));
    text.append("&E62=&");
    return text;
}

std::string localTimestamp(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%d%H%M%S", &local);
    return std::string(text.data(), length);
}

bool checkTokenMatches(std::string_view token, const std::vector<std::string>& prefixes,
                       std::chrono::system_clock::time_point now, std::chrono::seconds window) {
    const auto expected = digestFromHex(token);
    if (!expected) return false;

    std::vector<std::string> timestamps;
    for (auto second = now + kClockSkew; second >= now - window; second -= std::chrono::seconds(1)) {
        timestamps.push_back(localTimestamp(second));
    }

    const DigestContext prefixContext = newContext();
    const DigestContext secondContext = newContext();
    if (!prefixContext || !secondContext) return false;
    for (const auto& prefix : prefixes) {
        if (EVP_DigestInit_ex(prefixContext.get(), EVP_sha1(), nullptr) != 1 ||
            EVP_DigestUpdate(prefixContext.get(), prefix.data(), prefix.size()) != 1) {
            return false;
        }
        for (const auto& timestamp : timestamps) {
            Digest digest{};
            unsigned int length = 0;
            if (EVP_MD_CTX_copy_ex(secondContext.get(), prefixContext.get()) != 1 ||
                EVP_DigestUpdate(secondContext.get(), timestamp.data(), timestamp.size()) != 1 ||
                EVP_DigestFinal_ex(secondContext.get(), digest.data(), &length) != 1) {
                return false;
            }
            if (digest == *expected) return true;
        }
    }
    return false;
}

}  // namespace veltrane::sandbox
