// veltrane-conf: writes and inspects merchant configuration files (ToolKitConf.json).
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/ConfigurationCodec.h"
#include "internal/ConfigurationLoader.h"
#include "internal/Settings.h"
#include "veltrane/console.h"

namespace {

using veltrane::Bytes;

constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    return std::move(contents).str();
}

std::optional<Bytes> keyFrom(const std::string& hex) {
    if (hex.empty()) return veltrane::internal::buildConfigurationKey();
    auto key = veltrane::bytesFromHexString(hex);
    if (!key || hex.size() % 2 != 0 || (key->size() != 16 && key->size() != 24 && key->size() != 32)) {
        return std::nullopt;
    }
    return key;
}

// Texts quoted, so that an empty or padded value shows.
std::string describe(const veltrane::SettingValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return nlohmann::json(*text).dump();
    return veltrane::internal::describeSetting(&value);
}

// Loads `path` with the SDK's own loader and reports what it found; the loader's console lines are
// collected as problems, its "decryptStr" summary is shown as is (it never holds the plaintext).
int check(const std::string& path, const Bytes& key) {
    std::vector<std::string> lines;
    veltrane::console::setSink([&](std::string_view line) { lines.emplace_back(line); });
    veltrane::Veltrane client("veltrane-conf");
    const auto stopped = veltrane::internal::loadConfiguration(client, path, key);
    veltrane::console::setSink({});

    std::vector<std::string> problems;
    if (stopped) problems.push_back("not loaded: " + *stopped);
    if (client.confError) {
        problems.push_back("configuration error " + client.confErrorCode +
                           (client.confErrorCode == "A0001" ? ": a merchant has no \"CVC2\"" : ""));
    }
    for (const auto& line : lines) {
        if (line.rfind("decryptStr -> ", 0) == 0) {
            std::cout << "payload: " << line.substr(15) << "\n";
        }
    }
    std::cout << client.mersDict.size() << " merchant(s)\n";
    for (const auto& [merid, entry] : client.mersDict) {
        std::cout << "merchant " << nlohmann::json(merid).dump() << "\n";
        for (const auto& [key, value] : entry) std::cout << "  " << key << " = " << describe(value) << "\n";
    }
    for (const auto& problem : problems) std::cout << "problem: " << problem << "\n";
    if (problems.empty()) std::cout << "ok\n";
    return problems.empty() ? 0 : kExitProblems;
}

int encrypt(const std::string& in, const std::string& out, const Bytes& key) {
    const auto text = readFile(in);
    if (!text) {
        std::cerr << "veltrane-conf: cannot read " << in << "\n";
        return kExitUsage;
    }
    const auto merchants = nlohmann::json::parse(*text, nullptr, false);
    if (merchants.is_discarded() || !merchants.is_array()) {
        std::cerr << "veltrane-conf: " << in << " must hold a JSON array of merchant objects\n";
        return kExitUsage;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << veltrane::internal::configurationFileText(merchants.dump(), key);
    if (!file.flush()) {
        std::cerr << "veltrane-conf: cannot write " << out << "\n";
        return kExitUsage;
    }
    file.close();
    std::cout << "wrote " << out << "\n";
    // Read it back the way the SDK will, so problems show now rather than at payment time.
    return check(out, key);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes and checks Veltrane merchant configuration files (ToolKitConf.json)."};
    app.require_subcommand(1);
    std::string keyHex;
    const auto addKey = [&](CLI::App* command) {
        command->add_option("--key", keyHex,
                            "AES key as 32, 48 or 64 hex digits (default: the key this SDK was built with)");
    };

    std::string in, out, file;
    auto* encryptCommand = app.add_subcommand("encrypt", "Encrypt a plain merchant array into a configuration file");
    encryptCommand->add_option("IN", in, "JSON array of merchant objects")->required();
    encryptCommand->add_option("OUT", out, "configuration file to write")->required();
    addKey(encryptCommand);
    auto* checkCommand =
        app.add_subcommand("check", "Decrypt a configuration file with the SDK's loader and list what it holds");
    checkCommand->add_option("FILE", file, "configuration file")->required();
    addKey(checkCommand);

    CLI11_PARSE(app, argc, argv);
    const auto key = keyFrom(keyHex);
    if (!key) {
        std::cerr << "veltrane-conf: --key must be 32, 48 or 64 hexadecimal digits\n";
        return kExitUsage;
    }
    return encryptCommand->parsed() ? encrypt(in, out, *key) : check(file, *key);
}
