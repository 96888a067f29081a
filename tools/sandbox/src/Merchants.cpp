// The merchants a sandbox serves, read from a merchant's own file.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/Files.h"
#include "base/JsonNesting.h"
#include "configuration/ConfigurationCodec.h"
#include "gateway/ClientConfiguration.h"
#include "veltrane/sandbox/Sandbox.h"

namespace veltrane::sandbox {
namespace {

using nlohmann::json;

// Failures found in this file leave through here, so their messages start with the path, as in
// "shop.json: merchant #2 is not an object". It never returns, which is why callers go on to use a
// value straight after the check.
[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& why) {
    throw std::runtime_error(file.string() + ": " + why);
}

// A boolean member as the SDK's loader takes it: true, false, 1 or 0.
std::optional<bool> flag(const json& merchant, const char* member) {
    // A missing member and one of the wrong kind both give none, so the caller reports them alike.
    const auto found = merchant.find(member);
    if (found == merchant.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    // 1.0 and "1" are not integers to the parser, so they end as none, just like an integer such
    // as 2.
    if (found->is_number_integer()) {
        const auto number = found->get<std::int64_t>();
        if (number == 0 || number == 1) return number == 1;
    }
    return std::nullopt;
}

// Takes the entries in file order and refuses the whole file at the first bad one, so a caller
// never gets part of a list.
std::vector<Merchant> plainMerchants(const std::filesystem::path& file, const json& array) {
    std::vector<Merchant> merchants;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const json& m = array[i];
        // Counted from one, because an entry without an ID can only be named by its position.
        const std::string which = "merchant #" + std::to_string(i + 1);
        if (!m.is_object()) refuse(file, which + " is not an object");
        const auto text = [&](const char* member) {
            const auto found = m.find(member);
            // The order of the tests matters: get_ref throws the parser's own error on anything
            // but a string, so the type is checked before the emptiness.
            if (found == m.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
                refuse(file, which + " has no \"" + member + "\" text");
            return found->get<std::string>();
        };
        Merchant merchant;
        // Read first, since the messages of `required` quote the ID.
        merchant.merchantId = text("MerID");
        merchant.currency = text("Currency");
        const auto required = [&](const char* member) {
            const auto value = flag(m, member);
            // A file the SDK would answer with A0001 (no "CVC2") or refuse whole is no store to test.
            if (!value)
                refuse(file, which + " (" + merchant.merchantId + ") has no \"" + member + "\" boolean");
            return *value;
        };
        merchant.trxToken = required("TrxToken");
        merchant.isAE = required("IsAE");
        merchant.cvc2 = required("CVC2");
        // Optional, and null counts as absent. Text is kept as written and any other value becomes
        // its JSON text, so the number 12 is stored as "12".
        if (const auto installment = m.find("Installment"); installment != m.end() && !installment->is_null())
            merchant.installment =
                installment->is_string() ? installment->get<std::string>() : installment->dump();
        for (const auto& earlier : merchants) {
            if (earlier.merchantId == merchant.merchantId)
                refuse(file, merchant.merchantId + " is there twice");
        }
        merchants.push_back(std::move(merchant));
    }
    return merchants;
}

// What the SDK's own loader makes of an encrypted file: the same merchants an app would get.
std::vector<Merchant> encryptedMerchants(const std::filesystem::path& file) {
    // Only a container for the loader to fill; the merchants are copied out of it and it goes away
    // on return.
    Veltrane client{std::string()};
    if (const auto problem = internal::loadConfiguration(client, file, internal::configurationKeyInUse()))
        refuse(file, *problem);
    // A separate check: the loader can return no problem text and still have set this flag.
    if (client.confError)
        refuse(file, "a merchant has no \"CVC2\" (the SDK answers " + client.confErrorCode + ")");
    std::vector<Merchant> merchants;
    for (const auto& stored : client.mersDict) {
        const auto& entry = stored.second;
        // These rely on the loader having filled each entry: at() and std::get throw their own
        // exceptions, without the file's name, on a missing key or another type.
        const auto text = [&](const char* key) { return std::get<std::string>(entry.at(key)); };
        const auto boolean = [&](const char* key) { return std::get<bool>(entry.at(key)); };
        merchants.push_back(Merchant{stored.first, text("currency"), boolean("trxTokenFlag"), boolean("isAE"),
                                     boolean("CVC2"), text("installmentList")});
    }
    return merchants;
}

}  // namespace

std::vector<Merchant> readMerchants(const std::filesystem::path& file) {
    auto read = internal::readRegularFile(file);
    if (read.state != internal::RegularFile::State::Read) refuse(file, read.problem);
    // The parser recurses: a merchant file is flat, so anything deep is refused before it parses.
    if (internal::nestsDeeperThan(read.contents)) refuse(file, "nests arrays or objects too deep");
    const json parsed = json::parse(read.contents, nullptr, false);
    if (parsed.is_discarded()) refuse(file, "is not JSON");
    std::vector<Merchant> merchants;
    if (parsed.is_array()) {
        merchants = plainMerchants(file, parsed);
    } else if (parsed.is_object() && parsed.contains("Payload")) {
        merchants = encryptedMerchants(file);
    } else {
        refuse(file, "is neither a merchant array nor a ToolKitConf.json");
    }
    if (merchants.empty()) refuse(file, "has no merchant");
    return merchants;
}

}  // namespace veltrane::sandbox
