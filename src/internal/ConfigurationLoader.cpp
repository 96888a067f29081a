// The merchant configuration loader: ToolKitConf.json read, decrypted and checked whole.
#include "internal/ConfigurationLoader.h"

#include <nlohmann/json.hpp>

#include "internal/MerchantReader.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Never printed in clear: the plaintext is the very thing the file encrypts.
std::string redactedSummary(std::size_t plaintextSize, const internal::MerchantReader& reader) {
    std::string summary = std::to_string(plaintextSize) + " bytes";
    if (!reader.parseError() && reader.isArray())
        summary += ", " + std::to_string(reader.elementCount()) + " entries";
    return summary + " (contents not shown)";
}

// Prints `line` (when not empty) and returns `reason` as the reason loading stopped.
std::optional<std::string> stop(std::string_view line, std::string reason) {
    if (!line.empty()) console::print(line);
    return reason;
}

// The loaded entries and the last element's values onto the client.
void apply(Veltrane& client, internal::LoadedMerchants& loaded) {
    if (loaded.mersDict.empty()) return;
    const auto& [merid, entry] = *loaded.last;
    const auto text = [&](const char* key) { return std::get<std::string>(entry.at(key)); };
    client.merid = merid;
    client.currency = text("currency");
    client.verifyReqURL = text("verifyReqURL");
    client.otherReqURL = text("otherReqURL");
    client.trxTokenFlag = std::get<bool>(entry.at("trxTokenFlag"));
    client.isAE = std::get<bool>(entry.at("isAE"));
    client.cvc2 = loaded.cvc2;
    client.installmentList = std::move(loaded.installmentList);
    if (loaded.missingCvc2) {
        client.confError = true;
        client.confErrorCode = codes::kNoCvc2Setting;
    }
    // Moves the nodes; an ID the client already had is replaced, as a later element replaces it.
    client.mersDict.merge(loaded.mersDict);
    for (auto& [id, replacing] : loaded.mersDict) client.mersDict.at(id) = std::move(replacing);
}

// Every intermediate (the file's text, its JSON, the Base64 text, the ciphertext, the plaintext) is
// dropped as soon as the next one is made.
std::optional<std::string> load(Veltrane& client, std::string fileText, const Bytes& key) {
    std::string payload;
    {
        // Objects and arrays only at the top level of the file: a bare scalar is a parse error.
        json file = json::parse(fileText, nullptr, false);
        std::string().swap(fileText);
        if (file.is_discarded() || !file.is_structured())
            return stop("parse json error", "the file is not a JSON object");
        const auto member = file.find("Payload");
        if (!file.is_object() || member == file.end() || !member->is_string()) {
            return stop("", "the file has no \"Payload\" text member");
        }
        payload = std::move(member->get_ref<std::string&>());
    }
    auto ciphertext = base64Decoded(payload);
    std::string().swap(payload);
    if (!ciphertext) {
        const std::string reason = "\"Payload\" is not valid Base64";
        console::print("Error aesECBDecrypt: ", reason);
        return reason;
    }
    Bytes plaintext;
    try {
        auto decrypted = client.aesECBDecrypt(*ciphertext, key);
        ciphertext.reset();
        if (decrypted) plaintext = std::move(*decrypted);
    } catch (const Veltrane::AESError& error) {
        console::print("Error aesECBDecrypt: ", error.what());
        return std::string("decryption failed: ") + error.what();
    }
    internal::MerchantReader reader(client.cvc2, client.installmentList);
    json::sax_parse(plaintext.begin(), plaintext.end(), &reader);
    const std::size_t plaintextSize = plaintext.size();
    Bytes().swap(plaintext);

    if (const auto& error = reader.parseError(); error && !error->syntax) {
        // A number out of range, as a tree parse throws it.
        console::print("parse json error", error->what);
        return error->what;
    }
    console::print("decryptStr -> ", redactedSummary(plaintextSize, reader));
    if (const auto& error = reader.parseError()) {
        // Not the library's text: it quotes the plaintext read so far.
        const std::string parseError =
            "JSON parse error " + std::to_string(error->id) + " at byte " + std::to_string(error->byte);
        console::print("Error aesECBDecrypt: ", parseError);
        return "the decrypted payload is not JSON: " + parseError;
    }
    if (!reader.isArrayOfObjects())
        return stop("bad json", "the decrypted payload is not an array of merchant objects");
    // A configuration with one unusable element is refused whole: no merchant is half-configured.
    if (const auto& problem = reader.problem()) {
        console::print("bad json", *problem);
        return *problem;
    }
    apply(client, reader.merchants());
    return std::nullopt;
}

}  // namespace

namespace internal {

std::optional<std::string> loadConfiguration(Veltrane& client, WholeFile file, const Bytes& key) {
    if (file.state != WholeFile::State::Read) return stop("parse json error", "the file cannot be read");
    try {
        return load(client, std::move(file.contents), key);
    } catch (const std::exception& error) {
        // Defensive: nothing leaves the constructor, whatever the file holds.
        console::print("parse json error", error.what());
        return error.what();
    }
}

std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key) {
    return loadConfiguration(client, readWholeFile(path), key);
}

}  // namespace internal

}  // namespace veltrane
