// The merchant configuration loader: ToolKitConf.json read, decrypted and checked whole.
#include "internal/ConfigurationLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/MerchantReader.h"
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
        client.confErrorCode = "A0001";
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

ConfigurationFile readConfigurationFile(const std::filesystem::path& path) {
    ConfigurationFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Told apart only on this failure path, as a check before opening would.
        std::error_code error;
        file.state = std::filesystem::is_regular_file(path, error) ? ConfigurationFile::State::Unreadable
                                                                   : ConfigurationFile::State::Missing;
        return file;
    }
    struct stat status {};
    const bool statted = ::fstat(fd, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        ::close(fd);
        // A directory or a device is no configuration file.
        file.state = statted ? ConfigurationFile::State::Missing : ConfigurationFile::State::Unreadable;
        return file;
    }
    // Sized by fstat, and read on to the end in case the file grew meanwhile.
    file.text.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t size = 0;
    while (true) {
        if (size == file.text.size()) file.text.resize(size * 2);
        const ssize_t n = ::read(fd, file.text.data() + size, file.text.size() - size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            file.state = ConfigurationFile::State::Unreadable;
            file.text.clear();
            ::close(fd);
            return file;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    file.text.resize(size);
    file.state = ConfigurationFile::State::Read;
    return file;
}

std::optional<std::string> loadConfiguration(Veltrane& client, ConfigurationFile file, const Bytes& key) {
    if (file.state != ConfigurationFile::State::Read)
        return stop("parse json error", "the file cannot be read");
    try {
        return load(client, std::move(file.text), key);
    } catch (const std::exception& error) {
        // Defensive: nothing leaves the constructor, whatever the file holds.
        console::print("parse json error", error.what());
        return error.what();
    }
}

std::optional<std::string> loadConfiguration(Veltrane& client, const std::filesystem::path& path,
                                             const Bytes& key) {
    return loadConfiguration(client, readConfigurationFile(path), key);
}

}  // namespace internal

}  // namespace veltrane
