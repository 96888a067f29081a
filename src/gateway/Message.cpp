// The gateway request message and its check token.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "base/Hex.h"
#include "base/Timestamp.h"
#include "gateway/Settings.h"
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

struct Piece {
    std::string_view fixedText;
    std::string_view value;
};
using Pieces = std::array<Piece, 18>;

// The fields in their fixed order. T05, T10 and E61 differ between the message and the token text.
Pieces pieces(const VeltraneParams& p, std::string_view t05, std::string_view t10) {
    return {{{"T03=", p.storeID},
             {"&T02=", p.orderNo},
             {"&T06=", p.amount},
             {"&T04=", p.orderDesc},
             {"&T05=", t05},
             {"&T01=", p.transType},
             {"&T09=", p.depositFlag},
             {"&T10=", t10},
             {"&T13=", p.creditCard},
             {"&T14=", p.expiration},
             {"&E03=", p.installment},
             {"&E04=", p.redeemRewards},
             {"&E55=", p.trxTokenFlag},
             {"&T16=", p.trxToken},
             {"&E01=", p.cvc},
             {"&E60=", p.e60},
             {"&E61=", p.e61},
             // E62 is always empty; its fixed text ends the list with "&".
             {"&E62=&", ""}}};
}

// The bytes of the fields as they stand, before any escape.
std::size_t rawSize(const Pieces& fields) {
    std::size_t size = 0;
    for (const Piece& piece : fields) size += piece.fixedText.size() + piece.value.size();
    return size;
}

// Fetched once: with EVP_sha1() every digest looks the implementation up again, under a lock that
// all threads share.
const EVP_MD* sha1Algorithm() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return md != nullptr ? md : EVP_sha1();
    }();
    return fetched;
}

// One digest context per thread, made on its first token: a context per digest is an allocation
// and a free on every request.
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
EVP_MD_CTX* threadDigestContext() {
    thread_local DigestContext context{nullptr, &EVP_MD_CTX_free};
    if (!context) context.reset(EVP_MD_CTX_new());
    return context.get();
}

bool digest(const Bytes& data, unsigned char* out, unsigned int* length) {
    EVP_MD_CTX* context = threadDigestContext();
    return context != nullptr && EVP_DigestInit_ex2(context, sha1Algorithm(), nullptr) == 1 &&
           EVP_DigestUpdate(context, data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(context, out, length) == 1;
}

// libcurl keeps exactly these as they are.
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string Veltrane::sha1(const Bytes& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digested{};
    unsigned int length = 0;
    if (!digest(data, digested.data(), &length)) {
        // No token rather than a wrong one: a request without its check token is never sent.
        console::warn("SHA-1 digest failed:", "no check token");
        return {};
    }
    return internal::hexString(std::span(digested.data(), length));
}

std::string Veltrane::encode(std::string_view iStr) {
    // libcurl keeps exactly the unreserved characters and writes upper-case hex. It refuses a text
    // whose escaped form would pass its own cap, so long texts go in pieces: each byte is escaped on
    // its own, and a cut anywhere gives the same text. Most values (numbers, codes) need no escape.
    if (std::ranges::all_of(iStr, isUnreserved)) return std::string(iStr);
    constexpr std::size_t kPiece = 1 << 20;
    std::string escaped;
    escaped.reserve(iStr.size());
    for (std::size_t at = 0; at < iStr.size(); at += kPiece) {
        const std::string_view piece = iStr.substr(at, kPiece);
        const std::unique_ptr<char, decltype(&curl_free)> part(
            curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size())), &curl_free);
        if (!part) throw std::bad_alloc();  // a piece is far under the cap: only memory runs out
        escaped.append(part.get());
    }
    return escaped;
}

std::string Veltrane::CreateSN(VeltraneParams& veltraneParams) {
    console::print("CreatSN start...");
    const Pieces fields = pieces(veltraneParams, veltraneParams.currency, "0");
    const std::string timestamp = internal::localTimestamp(now());
    Bytes text(rawSize(fields) + timestamp.size());
    auto out = text.begin();
    for (const Piece& piece : fields) {
        out = std::ranges::copy(piece.fixedText, out).out;
        out = std::ranges::copy(piece.value, out).out;
    }
    std::ranges::copy(timestamp, out);
    std::string token = sha1(text);
    // The token is a digest of the card data: its line shows that it was made, never its value.
    console::print(console::kMask);
    return token;
}

std::string Veltrane::OrganizeTrxData(VeltraneParams& veltraneParams) {
    // The order's merchant's currency: `currency` holds the last merchant of the file, which is
    // another merchant's when the file has several.
    const std::string* merchantCurrency =
        internal::textSetting(internal::findEntry(*this, veltraneParams.storeID), "currency");
    // Every value is escaped: the gateway form-decodes the body, and a raw "&", "=" or "+" in an
    // order description would cut the message, add a field or turn into a space.
    const Pieces fields =
        pieces(veltraneParams, merchantCurrency ? *merchantCurrency : currency, veltraneParams.queryFlag);
    // Room for the fields unescaped and the token: one allocation for most messages.
    constexpr std::size_t kCheckToken = std::string_view("&checktoken=").size() + 40;
    std::string message;
    message.reserve(rawSize(fields) + kCheckToken);
    for (const Piece& piece : fields) message.append(piece.fixedText).append(encode(piece.value));
    message.append("&checktoken=").append(CreateSN(veltraneParams));
    return message;
}

}  // namespace veltrane
