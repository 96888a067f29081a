// The merchant configuration loader: ToolKitConf.json read, decrypted and checked whole.
#include "configuration/ConfigurationLoader.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/JsonNesting.h"
#include "base/Slot.h"
#include "configuration/MerchantReader.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

using nlohmann::json;

// The console lines of one load, printed as they come and kept, so that a later load of the same
// file prints them again the same way.
class Lines {
public:
    struct Line {
        std::string label;
        std::optional<std::string> value;  // printed after the label and one space
        void print() const { value ? console::print(label, *value) : console::print(label); }
    };
    void print(std::string_view line) { add({std::string(line), std::nullopt}); }
    void print(std::string_view label, std::string_view value) {
        add({std::string(label), std::string(value)});
    }
    std::vector<Line> take() { return std::move(lines_); }

private:
    void add(Line line) {
        line.print();
        lines_.push_back(std::move(line));
    }
    std::vector<Line> lines_;
};

// Never printed in clear: the plaintext is the very thing the file encrypts.
std::string redactedSummary(std::size_t plaintextSize, const internal::MerchantReader* reader) {
    std::string summary = std::to_string(plaintextSize) + " bytes";
    if (reader != nullptr && !reader->parseError() && reader->isArray())
        summary += ", " + std::to_string(reader->elementCount()) + " entries";
    return summary + " (contents not shown)";
}

// The reason given for a text nested deeper than any merchant file, which a serializer could recurse
// into.
std::string tooDeep() {
    return "nests arrays or objects deeper than " + std::to_string(internal::kMaxJsonNesting) +
           " levels: merchant files are flat";
}

// The cipher fails at the padding of the last block: the sign of another key (or of damage).
bool looksLikeAnotherKey(const internal::DecryptionFailure& failure, const Bytes& ciphertext) {
    return failure.atPadding && !ciphertext.empty() && ciphertext.size() % 16 == 0;
}

// The loaded entries and the last element's values, as a fresh client takes them.
void apply(internal::MerchantConfiguration& configuration, internal::LoadedMerchants& loaded) {
    if (loaded.mersDict.empty()) return;
    const auto& merid = loaded.last->first;
    const auto& entry = loaded.last->second;
    const auto text = [&](const char* key) { return std::get<std::string>(entry.at(key)); };
    configuration.merid = merid;
    configuration.currency = text("currency");
    configuration.verifyReqURL = text("verifyReqURL");
    configuration.otherReqURL = text("otherReqURL");
    configuration.trxTokenFlag = std::get<bool>(entry.at("trxTokenFlag"));
    configuration.isAE = std::get<bool>(entry.at("isAE"));
    configuration.cvc2 = loaded.cvc2;
    configuration.installmentList = std::move(loaded.installmentList);
    if (loaded.missingCvc2) {
        configuration.confError = true;
        configuration.confErrorCode = codes::kNoCvc2Setting;
    }
    configuration.mersDict = std::move(loaded.mersDict);
}

// Reads the file's top-level "Payload" text in one pass, as a parse into a tree would give it (the
// last of repeated keys counts), taking the text from the parser instead of copying a tree of it.
// Stops at the first array or object nested deeper than a merchant file ever is.
class PayloadReader {
public:
    using json = nlohmann::json;  // NOLINT(readability-identifier-naming): nlohmann's own name for it

    // After the parse.
    [[nodiscard]] bool tooDeep() const { return tooDeep_; }
    [[nodiscard]] bool isStructured() const { return top_ != Top::Scalar; }
    [[nodiscard]] bool isObject() const { return top_ == Top::Object; }
    std::optional<std::string>& payload() { return payload_; }

    // nlohmann's event interface, by the names it calls.
    // NOLINTBEGIN(readability-identifier-naming)
    bool null() { return scalar(); }
    bool boolean(bool /*v*/) { return scalar(); }
    bool number_integer(json::number_integer_t /*v*/) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t /*v*/) { return scalar(); }
    bool number_float(json::number_float_t /*v*/, const json::string_t& /*text*/) { return scalar(); }
    bool binary(json::binary_t& /*v*/) { return scalar(); }
    bool string(json::string_t& v) {
        if (atPayload()) {
            payload_ = std::move(v);
            nextIsPayload_ = false;
        }
        return true;
    }
    bool key(json::string_t& k) {
        if (depth_ == 1) nextIsPayload_ = k == "Payload";
        return true;
    }
    bool start_object(std::size_t /*elements*/) { return start(Top::Object); }
    bool start_array(std::size_t /*elements*/) { return start(Top::Array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& /*ex*/) {
        return false;
    }
    // NOLINTEND(readability-identifier-naming)

private:
    enum class Top { Scalar, Array, Object };  // NOLINT(readability-identifier-naming): older CamelCase

    // The value being read is the top-level object's "Payload".
    [[nodiscard]] bool atPayload() const { return depth_ == 1 && nextIsPayload_; }
    // A later "Payload" that is no text undoes an earlier one, as in a tree.
    void notText() {
        if (!atPayload()) return;
        payload_.reset();
        nextIsPayload_ = false;
    }
    bool scalar() {
        notText();
        return true;
    }
    bool start(Top type) {
        if (depth_ == 0) top_ = type;
        notText();
        if (++depth_ > internal::kMaxJsonNesting) tooDeep_ = true;
        return !tooDeep_;
    }
    bool end() {
        --depth_;
        return true;
    }

    Top top_ = Top::Scalar;
    std::size_t depth_ = 0;
    bool nextIsPayload_ = false;
    bool tooDeep_ = false;
    std::optional<std::string> payload_;
};

// Every intermediate (the file's text, the Base64 text, the ciphertext, the plaintext) is dropped as
// soon as the next one is made; no tree of either JSON level is built.
std::optional<std::string> load(internal::MerchantConfiguration& configuration,
                                const std::filesystem::path& path, std::string fileText, const Bytes& key,
                                const internal::Decrypt& decrypt, Lines& lines) {
    const auto stop = [&](std::string_view line, std::string reason, std::string_view value = {}) {
        if (!value.empty()) {
            lines.print(line, value);
        } else if (!line.empty()) {
            lines.print(line);
        }
        return std::optional<std::string>(std::move(reason));
    };
    std::string payload;
    {
        PayloadReader reader;
        const bool parsed = json::sax_parse(fileText, &reader);
        // Too deep is said first, as if the whole text had been looked at before the parse: the
        // parser stops at the first error, which may come before the deep part.
        if (reader.tooDeep() || (!parsed && internal::nestsDeeperThan(fileText))) {
            const std::string reason = "the file " + tooDeep();
            return stop("parse json error", reason, reason);
        }
        std::string().swap(fileText);
        // Objects and arrays only at the top level of the file: a bare scalar is a parse error.
        if (!parsed || !reader.isStructured())
            return stop("parse json error", "the file is not a JSON object");
        if (!reader.isObject() || !reader.payload())
            return stop("", "the file has no \"Payload\" text member");
        payload = std::move(*reader.payload());
    }
    auto ciphertext = base64Decoded(payload);
    std::string().swap(payload);
    if (!ciphertext) {
        const std::string reason = "\"Payload\" is not valid Base64";
        return stop("Error aesECBDecrypt: ", reason, reason);
    }
    Bytes plaintext;
    auto decryption = decrypt(*ciphertext, key);
    if (decryption.plaintext) plaintext = std::move(*decryption.plaintext);
    if (const auto& failure = decryption.failure) {
        lines.print("Error aesECBDecrypt: ", failure->what);
        // What to do depends on where the key came from: the client says so with its code.
        if (looksLikeAnotherKey(*failure, *ciphertext)) {
            lines.print(path.string() + ":", "made under another configuration key, or damaged");
            configuration.failure = internal::LoadFailure::notDecrypted;
        } else if (key.empty()) {
            configuration.failure = internal::LoadFailure::notDecrypted;  // no key decrypts anything
        }
        return "decryption failed: " + failure->what;
    }
    ciphertext.reset();
    const std::size_t plaintextSize = plaintext.size();
    internal::MerchantReader reader(configuration.cvc2, configuration.installmentList);
    const bool parsed = json::sax_parse(plaintext.begin(), plaintext.end(), &reader);
    if (reader.tooDeep() ||
        (!parsed && internal::nestsDeeperThan(
                        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintextSize)))) {
        lines.print("decryptStr -> ", redactedSummary(plaintextSize, nullptr));
        const std::string reason = "the decrypted payload " + tooDeep();
        return stop("bad json", reason, reason);
    }
    Bytes().swap(plaintext);

    lines.print("decryptStr -> ", redactedSummary(plaintextSize, &reader));
    if (const auto& error = reader.parseError()) {
        std::string parseError = "JSON parse error " + std::to_string(error->id);
        // A number out of range and the like has no position: a parse failure all the same.
        if (error->syntax) parseError += " at byte " + std::to_string(error->byte);
        // Another key now and then gets past the padding check: what it decrypts is no JSON.
        configuration.failure = internal::LoadFailure::notDecrypted;
        return stop("Error aesECBDecrypt: ", "the decrypted payload is not JSON: " + parseError, parseError);
    }
    if (!reader.isArrayOfObjects())
        return stop("bad json", "the decrypted payload is not an array of merchant objects");
    // A configuration with one unusable element is refused whole: no merchant is half-configured.
    if (const auto& problem = reader.problem()) return stop("bad json", *problem, *problem);
    apply(configuration, reader.merchants());
    return std::nullopt;
}

std::optional<std::string> guardedLoad(internal::MerchantConfiguration& configuration,
                                       const std::filesystem::path& path, internal::RegularFile file,
                                       const Bytes& key, const internal::Decrypt& decrypt, Lines& lines) {
    if (file.state != internal::RegularFile::State::Read) {
        lines.print("parse json error");
        lines.print("configuration not read:", path.string() + " " + file.problem);
        return "the file " + file.problem;
    }
    try {
        return load(configuration, path, std::move(file.contents), key, decrypt, lines);
    } catch (const nlohmann::json::exception& error) {
        // Defensive: nothing leaves the constructor, whatever the file holds. Its text may quote
        // the decrypted payload, so only its number is shown.
        const std::string reason = "JSON error " + std::to_string(error.id);
        lines.print("parse json error", reason);
        return reason;
    } catch (const std::exception& error) {
        lines.print("parse json error", error.what());
        return error.what();
    }
}

// Why the load stopped, as the client reports it; a failure to decrypt was noted as it happened.
void noteFailure(internal::MerchantConfiguration& configuration, const std::optional<std::string>& stopped) {
    if (!stopped) return;
    if (configuration.failure == internal::LoadFailure::none)
        configuration.failure = internal::LoadFailure::notLoaded;
    configuration.failureDetail = *stopped;
}

// What loading one version of a file gave, and the lines it printed.
struct LoadedFile {
    std::filesystem::path path;
    internal::FileIdentity identity;
    Bytes key;
    std::vector<Lines::Line> lines;
    internal::MerchantConfiguration configuration;
};

// The file last loaded for Veltrane(). Small files only: for a large one, a second copy of its
// entries would cost more memory than the time it saves is worth.
constexpr std::size_t kLargestKeptFile = std::size_t{64} * 1024;
constinit internal::Slot<std::shared_ptr<const LoadedFile>> lastLoadedFile;

}  // namespace

namespace internal {

ConfigurationLoad loadConfiguration(const std::filesystem::path& path, const Bytes& key,
                                    const Decrypt& decrypt) {
    Lines lines;
    ConfigurationLoad load;
    load.stopped = guardedLoad(load.configuration, path, readRegularFile(path), key, decrypt, lines);
    noteFailure(load.configuration, load.stopped);
    return load;
}

MerchantConfiguration loadBundleConfiguration(const std::filesystem::path& path, const Bytes& key,
                                              const Decrypt& decrypt) {
    // One stat when the file is the version last loaded; otherwise it is read as if it were new.
    if (const auto last = lastLoadedFile.get();
        last && last->path.native() == path.native() && last->key == key) {
        if (regularFileIdentity(path) == last->identity) {
            for (const auto& line : last->lines) line.print();
            return last->configuration;
        }
    }
    const auto readAt = std::chrono::system_clock::now();
    RegularFile file = readRegularFile(path);
    MerchantConfiguration configuration;
    if (file.state == RegularFile::State::Missing || file.state == RegularFile::State::NotRegular) {
        // The one line that tells a merchant where the SDK looked, and what it found there.
        if (file.state == RegularFile::State::Missing) {
            console::warn("configuration missing: no file at", path.string());
        } else {
            console::warn("configuration missing:", path.string() + " " + file.problem);
        }
        configuration.confError = true;
        configuration.confErrorCode = codes::kNoConfiguration;
        configuration.failure = LoadFailure::noFile;
        configuration.failureDetail = std::move(file.problem);
        return configuration;
    }
    const bool keep = file.state == RegularFile::State::Read && file.contents.size() <= kLargestKeptFile &&
                      settledBefore(file.identity, readAt);
    const FileIdentity identity = file.identity;
    Lines lines;
    noteFailure(configuration, guardedLoad(configuration, path, std::move(file), key, decrypt, lines));
    if (keep) {
        lastLoadedFile.exchange(
            std::make_shared<const LoadedFile>(LoadedFile{path, identity, key, lines.take(), configuration}));
    }
    return configuration;
}

}  // namespace internal

}  // namespace veltrane
