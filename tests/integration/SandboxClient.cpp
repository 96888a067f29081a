/*
 * Builds signed payment requests from maps of field codes, posts them to a sandbox on the loopback
 * address and splits the replies into items. One table of codes drives both the check-token text
 * and the message body, so the two list the same fields in the same order, raw in the first and
 * percent-encoded in the second. A request goes from the field map through the signed message to
 * one of the sandbox's two paths, and a failed exchange ends as an empty map. Waiting for an order
 * bypasses HTTP and asks the sandbox object directly.
 */
#include "SandboxClient.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <thread>

namespace veltrane::test {
namespace {

// The message's field order.
constexpr std::array<std::string_view, 17> kOrder = {"T03", "T02", "T06", "T04", "T05", "T01",
                                                     "T09", "T10", "T13", "T14", "E03", "E04",
                                                     "E55", "T16", "E01", "E60", "E61"};

// A code missing from the map gives an empty string, so a map with only T03 still produces all
// seventeen items. The reverse does not hold: a code in the map but not in kOrder is never sent.
std::string value(const Fields& fields, std::string_view code) {
    const auto found = fields.find(std::string(code));
    return found == fields.end() ? "" : found->second;
}

// "http://127.0.0.1:1234/verify" -> "/verify"
std::string pathOf(std::string_view url) {
    // In the example "//" is found at 5, the search resumes at 7, past the scheme, and the next
    // slash is at 21. A URL without a path would make substr throw.
    return std::string(url.substr(url.find('/', url.find("//") + 2)));
}

}  // namespace

// T04 and E61 hold separators, a plus, a percent sign and bytes outside ASCII to exercise the
// encoding: sent raw, the "&T06=1" inside E61 would read as a second T06. Any merchant other than
// SANDBOX-TWD gets USD.
Fields authorization(std::string_view merchantId, std::string_view orderNo, std::string_view cardNumber) {
    return {
        {"T03", std::string(merchantId)},
        {"T02", std::string(orderNo)},
        {"T06", "1000"},
        {"T04", "Tea & Cake = 1+1 50% off"},
        {"T05", merchantId == "SANDBOX-TWD" ? "TWD" : "USD"},
        {"T01", "1"},
        {"T09", "0"},
        {"T10", "1"},
        {"T13", std::string(cardNumber)},
        {"T14", "2911"},
        {"E03", ""},
        {"E04", ""},
        {"E55", "0"},
        {"T16", ""},
        {"E01", "731"},
        {"E60", ""},
        {"E61", "note: x&T06=1 \xE4\xB8\xAD"},
    };
}

Fields withType(Fields fields, std::string_view type) {
    fields["T01"] = std::string(type);
    return fields;
}

std::string encode(std::string_view text) {
    // The buffer belongs to libcurl and must go back through curl_free. A length of 0 makes
    // curl_easy_escape measure the text with strlen, so an empty view must still point at a
    // terminated string.
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

// T05 and T10 come from the arguments, not from the map. With the default t10, fields from
// authorization() are signed with T10=0 although the message carries T10=1.
std::string checkTokenText(const Fields& fields, std::string_view t05, std::string_view t10) {
    std::string text;
    for (const auto code : kOrder) {
        if (!text.empty()) text += "&";
        const std::string raw = code == "T05"   ? std::string(t05)
                                : code == "T10" ? std::string(t10)
                                                : value(fields, code);
        text.append(code).append("=").append(raw);
    }
    // The text ends in an ampersand because signedMessage appends the timestamp directly after it.
    return text + "&E62=&";
}

std::string message(const Fields& fields, std::string_view checkToken) {
    std::string text;
    for (const auto code : kOrder) {
        if (!text.empty()) text += "&";
        text.append(code).append("=").append(encode(value(fields, code)));
    }
    return text + "&E62=&&checktoken=" + std::string(checkToken);
}

// The moment enters only the hash and not the body, so two messages signed at different times
// differ in nothing but their check token.
std::string signedMessage(const Fields& fields, std::chrono::system_clock::time_point moment) {
    return message(fields, sha1Hex(checkTokenText(fields, value(fields, "T05")) + localTimestamp(moment)));
}

ReplyItems replyItems(std::string_view body) {
    ReplyItems items;
    std::size_t start = 0;
    // The last item has no ampersand after it, so end becomes body.size() and start moves one past
    // it, which stops the loop. An empty body takes one pass and adds nothing.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view item = body.substr(start, end - start);
        const std::size_t equals = item.find('=');
        // Pieces without an equals sign are dropped. Only the first one splits, so "a=b=c" stores
        // "b=c" under "a", and values are not percent-decoded.
        if (equals != std::string_view::npos)
            items[std::string(item.substr(0, equals))] = item.substr(equals + 1);
        start = end + 1;
    }
    return items;
}

// Copies the port and the two paths and keeps no reference to the sandbox, which must still be
// running when a request is posted.
SandboxClient::SandboxClient(const sandbox::Sandbox& sandbox, std::chrono::milliseconds readTimeout)
    : port_(sandbox.port()),
      verifyPath_(pathOf(sandbox.verifyReqURL())),
      otherPath_(pathOf(sandbox.otherReqURL())),
      readTimeout_(readTimeout) {}

httplib::Result SandboxClient::post(std::string_view path, std::string_view body,
                                    std::string_view contentType) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(readTimeout_);
    return client.Post(std::string(path).c_str(), body.data(), body.size(), std::string(contentType).c_str());
}

httplib::Result SandboxClient::get(std::string_view pathAndQuery, std::string_view acceptLanguage) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(readTimeout_);
    return client.Get(std::string(pathAndQuery).c_str(), {{"Accept-Language", std::string(acceptLanguage)}});
}

ReplyItems SandboxClient::authorize(const Fields& fields) {
    const auto result = postToVerify(signedMessage(fields));
    // The result is false when no response arrived, for instance after the read timeout. A
    // response with an HTTP error status still has its body parsed.
    return result ? replyItems(result->body) : ReplyItems{};
}

ReplyItems SandboxClient::other(const Fields& fields) {
    const auto result = postToOther(signedMessage(fields));
    return result ? replyItems(result->body) : ReplyItems{};
}

std::optional<sandbox::Order> waitForOrder(const sandbox::Sandbox& sandbox, std::string_view merchantId,
                                           std::string_view orderNo) {
    // The steady clock keeps the 20-second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto order = sandbox.order(merchantId, orderNo)) return order;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace veltrane::test
