// The configuration key at run time: the app's call, the environment, the user's key file, and a
// key compiled in only where one was configured.
#include "configuration/ConfigurationKey.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/Files.h"
#include "base/Hex.h"
#include "base/PendingFile.h"
#include "base/Slot.h"
#include "veltrane/ConfigurationKey.h"

namespace veltrane {
namespace internal {
namespace {

constinit Slot<std::optional<Bytes>> setKey;

// The key file last read, by path and version: a client is made for every operation.
struct ReadKeyFile {
    std::filesystem::path path;
    FileIdentity identity;
    ConfigurationKey key;
};
constinit Slot<std::shared_ptr<const ReadKeyFile>> lastKeyFile;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

ConfigurationKey noKey(std::string problem) {
    return {std::nullopt, {}, std::move(problem)};
}

const char* environment(std::string_view name) {
    const char* value = std::getenv(name.data());
    return value != nullptr && *value != '\0' ? value : nullptr;
}

ConfigurationKey readKeyFile(const std::filesystem::path& path, std::string source) {
    const RegularFile file = readRegularFile(path);
    if (file.state == RegularFile::State::NotRegular) return noKey(source + " " + file.problem + "; refused");
    if (file.state != RegularFile::State::Read) return noKey(source + " " + file.problem);
    // A key others may read decrypts every merchant file made with it; one others may write can be
    // swapped for theirs.
    if ((file.permissions & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        return noKey(source +
                     " can be read or written by others; refused: make it the owner's alone (chmod 600 " +
                     path.string() + ")");
    }
    auto bytes = keyFromHex(trimmed(file.contents));
    if (!bytes) return noKey(source + " does not hold a key of 32, 48 or 64 hex digits");
    return {std::move(bytes), std::move(source), {}};
}

// The key in `path`, whose version `identity` was just seen: read again only when it has changed.
ConfigurationKey keyFromFileAt(const std::filesystem::path& path, const std::optional<FileIdentity>& identity,
                               std::string source) {
    if (const auto last = lastKeyFile.get(); identity && last && last->path.native() == path.native() &&
                                             last->identity == *identity && last->key.source == source) {
        return last->key;
    }
    auto key = readKeyFile(path, std::move(source));
    if (identity && key.bytes)
        lastKeyFile.exchange(std::make_shared<const ReadKeyFile>(ReadKeyFile{path, *identity, key}));
    return key;
}

// userKeyFile() for the environment's values now, made again only when they change: a client is
// made for every operation.
struct UserKeyFile {
    std::string configHome;
    std::string home;
    std::optional<std::filesystem::path> path;
    std::string source;
};

const UserKeyFile& userKeyFileNow() {
    thread_local std::optional<UserKeyFile> last;
    const char* config = environment("XDG_CONFIG_HOME");
    const char* home = environment("HOME");
    const std::string_view configNow = config != nullptr ? config : "";
    const std::string_view homeNow = home != nullptr ? home : "";
    if (!last || last->configHome != configNow || last->home != homeNow) {
        auto path = userKeyFile();
        std::string source = path ? "the user's key file " + path->string() : "";
        last = UserKeyFile{std::string(configNow), std::string(homeNow), std::move(path), std::move(source)};
    }
    return *last;
}

}  // namespace

std::optional<Bytes> keyFromHex(std::string_view hex) {
    if (hex.size() != 32 && hex.size() != 48 && hex.size() != 64) return std::nullopt;
    return bytesFromHexString(hex);
}

ConfigurationKey keyFromFile(const std::filesystem::path& path, std::string source) {
    return keyFromFileAt(path, regularFileIdentity(path), std::move(source));
}

std::optional<std::filesystem::path> userKeyFile() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
    if (const char* config = environment("XDG_CONFIG_HOME");
        config != nullptr && std::filesystem::path(config).is_absolute())
        return std::filesystem::path(config) / "veltrane" / "configuration-key";
    if (const char* home = environment("HOME"); home != nullptr && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / ".config" / "veltrane" / "configuration-key";
    return std::nullopt;
}

ConfigurationKey findConfigurationKey() {
    if (auto key = setKey.get()) return {std::move(key), "the key the app set (setConfigurationKey)", {}};
    if (const char* file = environment(kKeyFileVariable); file != nullptr) {
        return keyFromFile(file, std::string(kKeyFileVariable) + "=" + file);
    }
    if (const char* hex = environment(kKeyVariable); hex != nullptr) {
        if (auto key = keyFromHex(hex)) return {std::move(key), std::string(kKeyVariable), {}};
        return noKey(std::string(kKeyVariable) + " is not 32, 48 or 64 hex digits");
    }
    const UserKeyFile& userFile = userKeyFileNow();
    const auto& user = userFile.path;
    if (user) {
        // One stat when the file is the version last read; something that is not a regular file
        // there is reported as such.
        const auto identity = regularFileIdentity(*user);
        std::error_code error;
        if (identity || std::filesystem::exists(*user, error))
            return keyFromFileAt(*user, identity, userFile.source);
    }
    if (auto compiled = keyFromHex(compiledConfigurationKey()))
        return {std::move(compiled), "the key compiled into this build", {}};
    return noKey(
        "no configuration key: set " + std::string(kKeyFileVariable) + " or " + std::string(kKeyVariable) +
        (user ? ", or make the user's key file " + user->string() + " (veltrane-conf encrypt makes it)"
              : " (HOME is not set, so there is no user's key file)"));
}

KeyFileMade makeKeyFile(const std::filesystem::path& path) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        return {KeyFileMade::State::failed,
                "cannot make " + path.string() + ": no random bytes for a new key"};
    const std::string hex = hexString(random, HexLetters::upper) + '\n';
    // Made whole in a file of the owner's alone, then put into place unless something is there by then.
    PendingFile pending(path, hex);
    if (pending.placeIfAbsent()) return {KeyFileMade::State::made, {}};
    if (pending.error().empty()) return {KeyFileMade::State::exists, {}};
    return {KeyFileMade::State::failed, "cannot make " + path.string() + ": " + pending.error()};
}

ConfigurationKey makeUserKeyFile() {
    const auto path = userKeyFile();
    if (!path) return noKey("HOME is not set: there is no user's key file to make");
    std::error_code error;
    if (std::filesystem::create_directories(path->parent_path(), error)) {
        std::filesystem::permissions(path->parent_path(), std::filesystem::perms::owner_all, error);
    }
    if (const auto made = makeKeyFile(*path); made.state == KeyFileMade::State::failed)
        return noKey(made.problem);
    return keyFromFile(*path, "the user's key file " + path->string());
}

}  // namespace internal

Result<> setConfigurationKey(std::string_view hex) {
    if (hex.empty()) {
        internal::setKey.exchange(std::nullopt);
        return {};
    }
    auto key = internal::keyFromHex(hex);
    if (!key) return Refusal{ResultCode::invalidArgument, "a configuration key is 32, 48 or 64 hex digits"};
    internal::setKey.exchange(std::move(key));
    return {};
}

}  // namespace veltrane
