#include "Check.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "base/Files.h"
#include "gateway/ClientConfiguration.h"
#include "gateway/Settings.h"
#include "veltrane/console.h"

namespace veltrane::conf {
namespace {

using nlohmann::json;

// "line L, column C" of the 1-based byte offset `byte`, columns counted in characters.
std::string position(std::string_view text, std::size_t byte) {
    const std::string_view before = text.substr(0, std::min(text.size(), byte == 0 ? 0 : byte - 1));
    const auto lineStart = before.rfind('\n');
    const std::string_view line = lineStart == std::string_view::npos ? before : before.substr(lineStart + 1);
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte letter moves
    // the column by 1.
    const auto continuationBytes = std::count_if(
        line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
    return "line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ", column " +
           std::to_string(line.size() - static_cast<std::size_t>(continuationBytes) + 1);
}

// The parser's reason without its prefix and without the piece of input it quotes.
std::string reason(const json::exception& error) {
    std::string text = error.what();
    // Cutting through the first ": " drops the exception's identifier along with the parser's own
    // position, which position() supplies instead.
    if (const auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    if (const auto quote = text.find("; last read"); quote != std::string::npos) text.erase(quote);
    return text;
}

// Loads files as the SDK does, keeping what the loader decrypted: the tool can then tell a file
// made under another key from one that is not a configuration, and which merchants lack "CVC2".
class InspectingClient : public Veltrane {
public:
    InspectingClient() : Veltrane("veltrane-conf") {}

    // Notes the outcome and otherwise acts like the base, returning its result and passing its
    // exception on, so the loader goes its usual way. The size is stored before the attempt and is
    // therefore known even when decryption throws.
    std::optional<Bytes> aesECBDecrypt(const Bytes& data, const Bytes& keyData) override {
        ciphertextSize = data.size();
        try {
            plaintext = Veltrane::aesECBDecrypt(data, keyData);
        } catch (const AESError& error) {
            cipherFailed = error.kind() == AESError::Kind::CryptorError;
            throw;
        }
        return plaintext;
    }

    std::optional<std::size_t> ciphertextSize;  // set once the loader got as far as decrypting
    bool cipherFailed = false;
    std::optional<Bytes> plaintext;
};

constexpr std::size_t kAesBlockSize = 16;

// The result points into the client's buffer, so it must not outlive the client or a change of its
// plaintext.
std::string_view plaintextOf(const InspectingClient& client) {
    if (!client.plaintext) return {};
    return {reinterpret_cast<const char*>(client.plaintext->data()), client.plaintext->size()};
}

// Why the file did not load, in words a merchant can act on.
std::string notLoaded(const InspectingClient& client, const std::string& stopped, const Key& key) {
    std::string otherKey = "the file does not decrypt under " + key.origin +
                           ": it was made under another configuration key, or it is damaged";
    // Length is tested first because it does not depend on the key: 20 bytes leave 4 over after
    // one block, whichever key is used, so blaming the key would mislead.
    if (client.ciphertextSize && *client.ciphertextSize % kAesBlockSize != 0) {
        return "the file is damaged: its \"Payload\" is not whole AES blocks";
    }
    if (client.cipherFailed) return otherKey;
    if (client.plaintext) {
        // A wrong key gets past the padding check now and then; what it decrypts is no JSON.
        JsonProblem problem;
        if (!parseJson(plaintextOf(client), problem)) {
            // Text that nests too deeply was read as JSON up to that point, so the key is not
            // blamed.
            return problem.tooDeep ? "the decrypted payload: " + problem.text : otherKey;
        }
    }
    // Reached, for example, when the loader stopped before decrypting, or when the payload is
    // readable JSON that it turned down; its own reason then says most.
    return "not loaded: " + stopped;
}

// Whether each merchant ID's last element in the decrypted payload has "CVC2" (the entry shows the
// value of an earlier element otherwise).
std::map<std::string, bool, std::less<>> cvc2Present(const InspectingClient& client) {
    std::map<std::string, bool, std::less<>> present;
    if (!client.plaintext) return present;
    JsonProblem problem;
    const auto merchants = parseJson(plaintextOf(client), problem);
    if (!merchants || !merchants->is_array()) return present;
    // A repeated ID overwrites its earlier result: with "CVC2" in the first element and not in the
    // second, the answer is false.
    for (const auto& element : *merchants) {
        // Only objects are searched; for anything else end() stands in, and the element is skipped
        // below.
        const auto merid = element.is_object() ? element.find("MerID") : element.end();
        if (merid != element.end() && merid->is_string())
            present[merid->get<std::string>()] = element.contains("CVC2");
    }
    return present;
}

// The brackets of an IPv6 literal, one trailing dot and letter case are evened out first, so
// "[::1]" and "LocalHost." both count. Names are judged by their text and not looked up.
bool isLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

// Texts quoted, so that an empty or padded value shows.
std::string describe(const SettingValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return nlohmann::json(*text).dump();
    return internal::describeSetting(&value);
}

}  // namespace

std::optional<json> parseJson(std::string_view text, JsonProblem& problem) {
    struct TooDeep {};
    const json::parser_callback_t refuseDeepNesting = [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // The outermost bracket has depth 0, so kMaxNesting levels are accepted and the next is
        // refused. Throwing leaves the parser at once, whereas returning false would only discard
        // the value and read on.
        if (opens && depth >= kMaxNesting) throw TooDeep{};
        return true;
    };
    try {
        return json::parse(text, refuseDeepNesting);
    } catch (const TooDeep&) {
        problem = {"arrays and objects nest deeper than " + std::to_string(kMaxNesting) +
                       " levels; a merchant file is an array of flat objects",
                   true};
    } catch (const json::parse_error& error) {
        problem = {"not JSON: " + position(text, error.byte) + ": " + reason(error)};
    } catch (const json::out_of_range&) {
        // The syntax is right but a number such as 1e999 does not fit a double.
        problem = {"a number is out of range"};
    }
    return std::nullopt;
}

std::optional<std::string> readInput(const std::string& path, std::string& problem) {
    auto file = internal::readRegularFile(path);
    if (file.state != internal::RegularFile::State::Read) {
        problem = "cannot read " + path + ": it " + file.problem;
        return std::nullopt;
    }
    return std::move(file.contents);
}

std::optional<std::string> plainHttpHostOffMachine(const std::string& address) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // No flags are passed, so libcurl does not guess a scheme: an address without one is not
    // accepted and gives no host.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Both start as null, so they can be passed to curl_free even when the first lookup fails and
    // the second is skipped.
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<std::string> result;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        std::string_view(scheme) == "http" && !isLoopbackHost(host)) {
        result = host;
    }
    curl_free(scheme);
    curl_free(host);
    return result;
}

// The loader's console lines are collected; its "decryptStr" summary is shown as is (it never holds
// the plaintext).
int checkFile(const std::string& path, const Key& key, std::ostream& out) {
    out << "configuration key: " << key.origin << "\n";
    std::string problem;
    const auto text = readInput(path, problem);
    JsonProblem jsonProblem;
    // Parsed here only to name the exact place of a syntax error; the loader is given the path,
    // not this result.
    if (text && !parseJson(*text, jsonProblem)) problem = path + ": " + jsonProblem.text;
    if (!problem.empty()) {
        out << "problem: " << problem << "\n";
        return kExitProblems;
    }

    std::vector<std::string> lines;
    auto previousSink = console::setSink([&](std::string_view line) { lines.emplace_back(line); });
    InspectingClient client;
    const auto stopped = internal::loadConfiguration(client, path, key.bytes);
    // Put back before lines goes out of scope, because the temporary sink refers to it.
    console::setSink(std::move(previousSink));

    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    if (stopped) problems.push_back(notLoaded(client, *stopped, key));
    const auto hasCvc2 = cvc2Present(client);
    // An ID that the payload check did not record is not counted as lacking the member.
    const auto lacksCvc2 = [&](const std::string& merid) {
        const auto it = hasCvc2.find(merid);
        return it != hasCvc2.end() && !it->second;
    };
    for (const auto& line : lines) {
        if (line.rfind("decryptStr -> ", 0) == 0) out << "payload: " << line.substr(15) << "\n";
    }
    out << client.mersDict.size() << " merchant(s)\n";
    for (const auto& [merid, entry] : client.mersDict) {
        const std::string name = nlohmann::json(merid).dump();
        out << "merchant " << name << "\n";
        for (const auto& [setting, value] : entry) {
            // The entry can still hold the value of an earlier element with the same ID, so
            // "missing" takes precedence over it.
            const bool missing = setting == "CVC2" && lacksCvc2(merid);
            out << "  " << setting << " = " << (missing ? "missing" : describe(value)) << "\n";
        }
        if (lacksCvc2(merid)) {
            problems.push_back("configuration error " + client.confErrorCode + ": merchant " + name +
                               " has no \"CVC2\", so the SDK refuses every payment page until it has one");
        }
        for (const auto& [setting, member] :
             {std::pair{"verifyReqURL", "VerifyReqURL"}, std::pair{"otherReqURL", "OtherReqURL"}}) {
            const std::string* address = internal::textSetting(&entry, setting);
            const auto host = address != nullptr ? plainHttpHostOffMachine(*address) : std::nullopt;
            if (host) {
                warnings.push_back(
                    "merchant " + name + ": " + member + " is http:// to " + *host +
                    ", which is not this machine: card data would cross the network in the clear");
            }
        }
    }
    // Added only when no problem names the code yet; otherwise a missing "CVC2" could be reported
    // twice.
    if (client.confError && std::none_of(problems.begin(), problems.end(), [&](const std::string& p) {
            return p.find(client.confErrorCode) != std::string::npos;
        })) {
        problems.push_back("configuration error " + client.confErrorCode);
    }
    for (const auto& warning : warnings) out << "warning: " << warning << "\n";
    for (const auto& each : problems) out << "problem: " << each << "\n";
    if (problems.empty()) out << "ok\n";
    // Warnings do not count: a file with nothing but warnings still prints "ok" and returns 0.
    return problems.empty() ? 0 : kExitProblems;
}

}  // namespace veltrane::conf
