// The merchant configuration loader: ToolKitConf.json read, decrypted and checked whole.
#include "internal/ConfigurationLoader.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "veltrane/console.h"

namespace veltrane {
namespace {

using nlohmann::json;

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(contents).str();
}

// A boolean member also takes the numbers 0 and 1.
std::optional<bool> booleanValue(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number() && (value == 0 || value == 1)) return value == 1;
    return std::nullopt;
}

// "Installment" as text: a string unchanged, a number in decimal form (6 and 6.0 both give "6"),
// anything else as its compact JSON text.
std::string installmentText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
            return std::to_string(static_cast<long long>(number));
        }
    }
    return value.dump();
}

// One merchant element, checked before anything is applied.
struct MerchantElement {
    std::string merid, currency, verifyReqURL, otherReqURL;
    bool trxTokenFlag = false, isAE = false;
    std::optional<bool> cvc2;                // none: absent ("A0001")
    std::optional<std::string> installment;  // none: absent or null
};

// Reads one element; on a missing or wrongly typed member, says why in `problem`.
std::optional<MerchantElement> readElement(const json& element, std::string& problem) {
    MerchantElement merchant;
    const auto text = [&](const char* key, std::string& out) {
        const auto it = element.find(key);
        if (it == element.end()) return problem = std::string("\"") + key + "\" is missing", false;
        if (!it->is_string()) return problem = std::string("\"") + key + "\" is not a text", false;
        out = it->get<std::string>();
        return true;
    };
    const auto boolean = [&](const char* key, bool required, std::optional<bool>& out) {
        const auto it = element.find(key);
        if (it == element.end()) {
            if (required) problem = std::string("\"") + key + "\" is missing";
            return !required;
        }
        out = booleanValue(*it);
        if (!out) problem = std::string("\"") + key + "\" is not a boolean (or 0 or 1)";
        return out.has_value();
    };
    std::optional<bool> trxToken, isAE;
    if (!text("MerID", merchant.merid) || !text("Currency", merchant.currency) ||
        !text("VerifyReqURL", merchant.verifyReqURL) || !text("OtherReqURL", merchant.otherReqURL) ||
        !boolean("TrxToken", true, trxToken) || !boolean("IsAE", true, isAE) ||
        !boolean("CVC2", false, merchant.cvc2)) {
        return std::nullopt;
    }
    merchant.trxTokenFlag = *trxToken;
    merchant.isAE = *isAE;
    if (const auto it = element.find("Installment"); it != element.end() && !it->is_null()) {
        merchant.installment = installmentText(*it);
    }
    return merchant;
}

void applyElement(Veltrane& client, const MerchantElement& merchant) {
    client.merid = merchant.merid;
    client.currency = merchant.currency;
    client.verifyReqURL = merchant.verifyReqURL;
    client.otherReqURL = merchant.otherReqURL;
    client.trxTokenFlag = merchant.trxTokenFlag;
    client.isAE = merchant.isAE;
    if (merchant.cvc2) {
        client.cvc2 = *merchant.cvc2;
    } else {
        client.confError = true;
        client.confErrorCode = "A0001";
    }
    if (merchant.installment) client.installmentList = *merchant.installment;
    client.mersDict.insert_or_assign(client.merid, MerchantEntry{
                                                       {"currency", client.currency},
                                                       {"verifyReqURL", client.verifyReqURL},
                                                       {"otherReqURL", client.otherReqURL},
                                                       {"CVC2", client.cvc2},
                                                       {"installmentList", client.installmentList},
                                                       {"trxTokenFlag", client.trxTokenFlag},
                                                       {"isAE", client.isAE},
                                                   });
}

// Never printed in clear: the plaintext is the very thing the file encrypts.
std::string redactedSummary(const Bytes& plaintext, const json* parsed) {
    std::string summary = std::to_string(plaintext.size()) + " bytes";
    if (parsed != nullptr && parsed->is_array())
        summary += ", " + std::to_string(parsed->size()) + " entries";
    return summary + " (contents not shown)";
}

// Prints `line` (when not empty) and returns `reason` as the reason loading stopped.
std::optional<std::string> stop(std::string_view line, std::string reason) {
    if (!line.empty()) console::print(line);
    return reason;
}

std::optional<std::string> load(Veltrane& client, const std::filesystem::path& path, const Bytes& key) {
    const auto fileText = readWholeFile(path);
    if (!fileText) return stop("parse json error", "the file cannot be read");
    // Objects and arrays only at the top level of the file: a bare scalar is a parse error.
    const json file = json::parse(*fileText, nullptr, false);
    if (file.is_discarded() || !file.is_structured())
        return stop("parse json error", "the file is not a JSON object");
    const auto payload = file.find("Payload");
    if (!file.is_object() || payload == file.end() || !payload->is_string()) {
        return stop("", "the file has no \"Payload\" text member");
    }
    const auto ciphertext = base64Decoded(payload->get_ref<const std::string&>());
    if (!ciphertext) {
        const std::string reason = "\"Payload\" is not valid Base64";
        console::print("Error aesECBDecrypt: ", reason);
        return reason;
    }
    std::optional<Bytes> plaintext;
    try {
        plaintext = client.aesECBDecrypt(*ciphertext, key);
    } catch (const Veltrane::AESError& error) {
        console::print("Error aesECBDecrypt: ", error.what());
        return std::string("decryption failed: ") + error.what();
    }
    const Bytes bytes = plaintext.value_or(Bytes{});
    std::string parseError;
    json merchants;
    try {
        merchants = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& error) {
        // Not error.what(): it quotes the plaintext read so far.
        parseError =
            "JSON parse error " + std::to_string(error.id) + " at byte " + std::to_string(error.byte);
    }
    console::print("decryptStr -> ", redactedSummary(bytes, parseError.empty() ? &merchants : nullptr));
    if (!parseError.empty()) {
        console::print("Error aesECBDecrypt: ", parseError);
        return "the decrypted payload is not JSON: " + parseError;
    }
    if (!merchants.is_array() ||
        !std::all_of(merchants.begin(), merchants.end(), [](const json& e) { return e.is_object(); })) {
        return stop("bad json", "the decrypted payload is not an array of merchant objects");
    }
    // A configuration with one unusable element is refused whole: no merchant is half-configured.
    std::vector<MerchantElement> elements;
    for (std::size_t i = 0; i < merchants.size(); ++i) {
        std::string problem;
        auto element = readElement(merchants[i], problem);
        if (!element) {
            const std::string reason = "merchant #" + std::to_string(i + 1) + ": " + problem;
            console::print("bad json", reason);
            return reason;
        }
        elements.push_back(std::move(*element));
    }
    for (const auto& element : elements) applyElement(client, element);
    return std::nullopt;
}

}  // namespace

namespace internal {

std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key) {
    try {
        return load(client, path, key);
    } catch (const std::exception& error) {
        // Defensive: nothing leaves the constructor, whatever the file holds.
        console::print("parse json error", error.what());
        return error.what();
    }
}

}  // namespace internal

}  // namespace veltrane
