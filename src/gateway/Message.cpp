// The gateway request message and its check token.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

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

// Fetched once: with EVP_sha1() every digest looks the implementation up again, under a lock that
// all threads share.
const EVP_MD* sha1Algorithm() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return md != nullptr ? md : EVP_sha1();
    }();
    return fetched;
}

}  // namespace

std::string Veltrane::sha1(const Bytes& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha1Algorithm(), nullptr) != 1) {
        // No token rather than a wrong one: a request without its check token is never sent.
        console::print("SHA-1 digest failed:", "no check token");
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string Veltrane::encode(std::string_view iStr) {
    // libcurl keeps exactly the unreserved characters and writes upper-case hex. It refuses a text
    // whose escaped form would pass its own cap, so long texts go in pieces: each byte is escaped on
    // its own, and a cut anywhere gives the same text.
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
    std::string text;
    for (const Piece& piece : pieces(veltraneParams, veltraneParams.currency, "0")) {
        text.append(piece.fixedText).append(piece.value);
    }
    text.append(internal::localTimestamp(now()));
    std::string token = sha1(Bytes(text.begin(), text.end()));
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
    std::string message;
    for (const Piece& piece :
         pieces(veltraneParams, merchantCurrency ? *merchantCurrency : currency, veltraneParams.queryFlag)) {
        message.append(piece.fixedText).append(encode(piece.value));
    }
    message.append("&checktoken=").append(CreateSN(veltraneParams));
    return message;
}

}  // namespace veltrane
