// veltrane-conf: writes and inspects merchant configuration files (ToolKitConf.json).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "Check.h"
#include "base/PendingFile.h"
#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"

namespace {

using veltrane::conf::kExitProblems;
using veltrane::conf::Key;
// Settles on one configuration key, then either encrypts a plain merchant array into a file or
// reports on an existing one. run passes the key from keyFrom to encryptFile or straight to
// checkFile. encryptFile writes a PendingFile, has checkFile read it back, and only then commits
// it, so a rejected configuration never replaces the destination. Status 2 means no usable key,
// unusable input or a failed write; 1 means checkFile found problems or an exception reached main.
// Command line errors keep CLI11's own status.
constexpr int kExitUsage = 2;

// The key from --key or --key-file, else as the SDK finds it; for encrypt, a user without any key
// source gets a new key file. None, with `problem`, when there is no usable key.
std::optional<Key> keyFrom(const std::string& hex, const std::string& keyFile, bool mayMakeKey,
                           std::string& problem) {
    namespace internal = veltrane::internal;
    // A key on the command line settles the matter: a malformed one ends here instead of falling
    // through to another source.
    if (!hex.empty()) {
        auto key = internal::keyFromHex(hex);
        if (!key) {
            problem = "--key must be 32, 48 or 64 hexadecimal digits";
            return std::nullopt;
        }
        return Key{std::move(*key), "the key given with --key"};
    }
    // A named key file is the only place looked at; the search runs only without one.
    auto found = keyFile.empty()
                     ? internal::findConfigurationKey()
                     : internal::keyFromFile(keyFile, "the key file " + keyFile + " (--key-file)");
    if (!found.bytes && keyFile.empty() && mayMakeKey) {
        const auto user = internal::userKeyFile();
        std::error_code error;
        // Only the presence of the variables counts, not whether they hold a usable key. A
        // variable with a bad value is therefore reported as a problem rather than hidden behind a
        // new key.
        const bool noSource = std::getenv(internal::kKeyFileVariable.data()) == nullptr &&
                              std::getenv(internal::kKeyVariable.data()) == nullptr && user &&
                              !std::filesystem::exists(*user, error);
        if (noSource) {
            // Replaces the whole result, so if making the file fails, the problem returned below
            // is that failure and not the earlier search's.
            found = internal::makeUserKeyFile();
            if (found.bytes)
                std::cout << "made a new configuration key (random, AES-128) in " << user->string() << "\n";
        }
    }
    if (!found.bytes) {
        problem = found.problem;
        return std::nullopt;
    }
    return Key{std::move(*found.bytes), std::move(found.source)};
}

int encryptFile(const std::string& in, const std::string& out, const Key& key) {
    const auto fail = [&](const std::string& problem, int status) {
        std::cerr << "veltrane-conf: " << problem << "; " << out << " not written\n";
        return status;
    };
    std::string problem;
    const auto text = veltrane::conf::readInput(in, problem);
    if (!text) return fail(problem, kExitUsage);
    veltrane::conf::JsonProblem jsonProblem;
    const auto merchants = veltrane::conf::parseJson(*text, jsonProblem);
    if (!merchants) return fail(in + ": " + jsonProblem.text, kExitUsage);
    if (!merchants->is_array()) return fail(in + " must hold a JSON array of merchant objects", kExitUsage);

    veltrane::internal::PendingFile file(
        out, veltrane::internal::configurationFileText(merchants->dump(), key.bytes));
    if (!file.error().empty()) return fail("cannot write beside it: " + file.error(), kExitUsage);
    // Read it back the way the SDK will, so problems show now rather than at payment time.
    if (const int status = veltrane::conf::checkFile(file.path().string(), key, std::cout); status != 0) {
        return fail("the configuration has the problems above", status);
    }
    if (!file.replace()) return fail("cannot write it: " + file.error(), kExitUsage);
    std::cout << "wrote " << out << "\n";
    return 0;
}

// The key itself is never shown: only where it is.
int newKey(const std::string& file) {
    const auto made = veltrane::internal::makeKeyFile(file);
    switch (made.state) {
        case veltrane::internal::KeyFileMade::State::made:
            std::cout
                << "made a new configuration key (random, AES-128) in " << file
                << " (mode 600); keep it: the files encrypted under it cannot be decrypted without it\n";
            return 0;
        case veltrane::internal::KeyFileMade::State::exists:
            std::cerr
                << "veltrane-conf: " << file
                << " exists; refused: a new key in its place would decrypt none of the files made under "
                   "the one it holds\n";
            return kExitUsage;
        case veltrane::internal::KeyFileMade::State::failed:
            break;
    }
    std::cerr << "veltrane-conf: " << made.problem << "\n";
    return kExitUsage;
}

int run(int argc, char** argv) {
    CLI::App app{"Writes and checks Veltrane merchant configuration files (ToolKitConf.json)."};
    app.set_version_flag("--version", std::string("veltrane-conf ") + VELTRANE_VERSION);
    app.require_subcommand(1);
    std::string keyHex;
    std::string keyFile;
    const auto addKey = [&](CLI::App* command) {
        command->add_option(
            "--key-file", keyFile,
            "file holding the key as 32, 48 or 64 hex digits, readable by its owner alone\n"
            "(default: VELTRANE_CONFIGURATION_KEY_FILE, VELTRANE_CONFIGURATION_KEY, then the\n"
            "user's key file, as the SDK finds it)");
        command
            ->add_option("--key", keyHex,
                         "the key itself, as hex digits: seen by others on this machine while the command\n"
                         "runs; prefer --key-file")
            ->excludes("--key-file");
    };

    std::string in;
    std::string out;
    std::string file;
    auto* encryptCommand =
        app.add_subcommand("encrypt", "Encrypt a plain merchant array into a configuration file");
    encryptCommand->add_option("IN", in, "JSON array of merchant objects")->required();
    encryptCommand->add_option("OUT", out, "configuration file to write")->required();
    addKey(encryptCommand);
    auto* checkCommand = app.add_subcommand(
        "check", "Decrypt a configuration file with the SDK's loader and list what it holds");
    checkCommand->add_option("FILE", file, "configuration file")->required();
    addKey(checkCommand);

    std::string keyOut;
    auto* newKeyCommand = app.add_subcommand(
        "new-key", "Make a key file with a new random AES-128 key, readable by its owner alone (mode 600)");
    newKeyCommand->add_option("FILE", keyOut, "key file to make; never one that exists")->required();

    CLI11_PARSE(app, argc, argv);
    if (newKeyCommand->parsed()) return newKey(keyOut);
    std::string problem;
    const auto key = keyFrom(keyHex, keyFile, encryptCommand->parsed(), problem);
    if (!key) {
        std::cerr << "veltrane-conf: " << problem << "\n";
        return kExitUsage;
    }
    return encryptCommand->parsed() ? encryptFile(in, out, *key)
                                    : veltrane::conf::checkFile(file, *key, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Running out of memory, mostly: a message, not a crash.
        std::cerr << "veltrane-conf: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "veltrane-conf: an unexpected error\n";
    }
    // Reached only after one of the handlers above; a normal run returns inside the try.
    return kExitProblems;
}
