#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/ConfigurationCodec.h"
#include "internal/ConfigurationKey.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

using nlohmann::json;

json merchant(std::string id, json overrides = json::object()) {
    json element = {{"MerID", std::move(id)},
                    {"Currency", "TWD"},
                    {"VerifyReqURL", "https://v.test/auth"},
                    {"OtherReqURL", "https://v.test/other"},
                    {"TrxToken", true},
                    {"IsAE", false},
                    {"CVC2", true},
                    {"Installment", "3,6"}};
    for (auto& [key, value] : overrides.items()) {
        if (value.is_discarded()) {
            element.erase(key);
        } else {
            element[key] = value;
        }
    }
    return element;
}

// Marks a member to be left out of merchant().
json absent() {
    return json(json::value_t::discarded);
}

class ConfigurationTest : public ::testing::Test {
protected:
    // Loads a Veltrane from a ToolKitConf.json with this text.
    Veltrane loadFile(std::string_view fileText) {
        dir_.write("ToolKitConf.json", fileText);
        return Veltrane();
    }
    Veltrane loadMerchants(const json& merchants) {
        return loadFile(test::encryptedConfiguration(merchants.dump()));
    }

    test::TempDir dir_;
    test::MainBundleScope bundle_{dir_.path()};
    test::ConsoleCapture console_;
};

std::string payloadOf(std::string_view plaintext) {
    return test::encryptedConfiguration(plaintext);
}

TEST_F(ConfigurationTest, WithoutFileRecordsA0026AndPrintsNothing) {
    const Veltrane client;
    EXPECT_TRUE(client.confError);
    EXPECT_EQ(client.confErrorCode, codes::kNoConfiguration);
    EXPECT_TRUE(client.mersDict.empty());
    EXPECT_TRUE(client.trxTokenFlag);
    EXPECT_FALSE(client.isAE);
    EXPECT_EQ(client.someProperty, "Veltrane");
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(ConfigurationTest, DirectoryInPlaceOfTheFileIsNoFile) {
    std::filesystem::create_directory(dir_.path() / "ToolKitConf.json");
    const Veltrane client;
    EXPECT_TRUE(client.confError);
    EXPECT_EQ(client.confErrorCode, codes::kNoConfiguration);
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(ConfigurationTest, FromStringNeverTouchesTheFile) {
    dir_.write("ToolKitConf.json", payloadOf(merchant("S1").dump()));
    const Veltrane client("hello");
    EXPECT_EQ(client.someProperty, "hello");
    EXPECT_FALSE(client.confError);
    EXPECT_TRUE(client.mersDict.empty());
    EXPECT_TRUE(client.trxTokenFlag);
    EXPECT_TRUE(console_.lines().empty());
}

// Files the loader refuses: the line it prints (empty: none), and nothing loaded.
TEST_F(ConfigurationTest, UnusableFilesKeepTheDefaults) {
    const std::string wrongKeyPayload =
        internal::configurationFileText(json::array({merchant("S1")}).dump(), Bytes(16, 0x5a));
    const std::string seventeenBytes = json{{"Payload", "AAAAAAAAAAAAAAAAAAAAAAA="}}.dump();
    const struct {
        const char* name;
        std::string file;
        const char* line;
    } cases[] = {
        {"not JSON", "{Payload:", "parse json error"},
        {"bare string at top level", "\"abc\"", "parse json error"},
        {"bare number at top level", "12", "parse json error"},
        {"array at top level", "[]", ""},
        {"no Payload", R"({"payload":"x"})", ""},
        {"Payload not a string", R"({"Payload":12})", ""},
        {"Payload not Base64", R"({"Payload":"AAA"})",
         "Error aesECBDecrypt:  \"Payload\" is not valid Base64"},
        {"Payload with a line break", R"({"Payload":"AAAA\nAAAA"})",
         "Error aesECBDecrypt:  \"Payload\" is not valid Base64"},
        {"17-byte ciphertext", seventeenBytes,
         "Error aesECBDecrypt:  CryptorError(\"Decryption failed\", 3)"},
        {"other key", wrongKeyPayload, "Error aesECBDecrypt: "},
        {"plaintext not JSON", payloadOf("[{"), "Error aesECBDecrypt:  JSON parse error 101 at byte 3"},
        {"plaintext bare string", payloadOf("\"S1\""), "bad json"},
        {"plaintext bare number", payloadOf("6"), "bad json"},
        {"plaintext object", payloadOf("{}"), "bad json"},
        {"array with a number", payloadOf("[1]"), "bad json"},
        {"array with an object and a number", payloadOf(json::array({merchant("S1"), 1}).dump()), "bad json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console;
        const Veltrane client = loadFile(c.file);
        EXPECT_FALSE(client.confError);
        EXPECT_TRUE(client.confErrorCode.empty());
        EXPECT_TRUE(client.mersDict.empty());
        EXPECT_TRUE(client.merid.empty());
        EXPECT_TRUE(client.trxTokenFlag);
        const auto lines = console.lines();
        if (std::string_view(c.line).empty()) {
            EXPECT_TRUE(lines.empty()) << console.text();
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << console.text();
        }
    }
}

TEST_F(ConfigurationTest, LoadsEveryEntryAndKeepsTheLastInThePlainProperties) {
    const Veltrane client =
        loadMerchants(json::array({merchant("S1"), merchant("S2", {{"Currency", "USD"},
                                                                   {"VerifyReqURL", "http://b/v"},
                                                                   {"OtherReqURL", "http://b/o"},
                                                                   {"TrxToken", false},
                                                                   {"IsAE", true},
                                                                   {"CVC2", false},
                                                                   {"Installment", "12"}})}));
    EXPECT_FALSE(client.confError);
    ASSERT_EQ(client.mersDict.size(), 2u);
    const MerchantEntry expectedS1 = {{"currency", "TWD"},
                                      {"verifyReqURL", "https://v.test/auth"},
                                      {"otherReqURL", "https://v.test/other"},
                                      {"CVC2", true},
                                      {"installmentList", "3,6"},
                                      {"trxTokenFlag", true},
                                      {"isAE", false}};
    EXPECT_EQ(client.mersDict.at("S1"), expectedS1);
    const MerchantEntry expectedS2 = {
        {"currency", "USD"}, {"verifyReqURL", "http://b/v"}, {"otherReqURL", "http://b/o"},
        {"CVC2", false},     {"installmentList", "12"},      {"trxTokenFlag", false},
        {"isAE", true}};
    EXPECT_EQ(client.mersDict.at("S2"), expectedS2);
    EXPECT_EQ(client.merid, "S2");
    EXPECT_EQ(client.currency, "USD");
    EXPECT_EQ(client.verifyReqURL, "http://b/v");
    EXPECT_EQ(client.otherReqURL, "http://b/o");
    EXPECT_FALSE(client.trxTokenFlag);
    EXPECT_TRUE(client.isAE);
    EXPECT_FALSE(client.cvc2);
    EXPECT_EQ(client.installmentList, "12");
}

TEST_F(ConfigurationTest, EmptyArrayLoadsNothingAndRecordsNoError) {
    const Veltrane client = loadMerchants(json::array());
    EXPECT_FALSE(client.confError);
    EXPECT_TRUE(client.mersDict.empty());
}

TEST_F(ConfigurationTest, SameMerchantIdTwiceKeepsTheSecond) {
    const Veltrane client =
        loadMerchants(json::array({merchant("S1"), merchant("S1", {{"Currency", "JPY"}})}));
    ASSERT_EQ(client.mersDict.size(), 1u);
    EXPECT_EQ(client.mersDict.at("S1").at("currency"), SettingValue("JPY"));
}

TEST_F(ConfigurationTest, MissingInstallmentAndCvc2CarryTheEarlierValues) {
    const Veltrane client =
        loadMerchants(json::array({merchant("S1", {{"Installment", "3,6"}, {"CVC2", true}}),
                                   merchant("S2", {{"Installment", nullptr}, {"CVC2", absent()}}),
                                   merchant("S3", {{"Installment", absent()}, {"CVC2", false}})}));
    EXPECT_TRUE(client.confError);
    EXPECT_EQ(client.confErrorCode, codes::kNoCvc2Setting);  // stays, though S3 has CVC2 again
    EXPECT_EQ(client.mersDict.at("S2").at("installmentList"), SettingValue("3,6"));
    EXPECT_EQ(client.mersDict.at("S2").at("CVC2"), SettingValue(true));
    EXPECT_EQ(client.mersDict.at("S3").at("installmentList"), SettingValue("3,6"));
    EXPECT_EQ(client.mersDict.at("S3").at("CVC2"), SettingValue(false));
    EXPECT_EQ(client.mersDict.size(), 3u);
}

TEST_F(ConfigurationTest, InstallmentTextForm) {
    const struct {
        json installment;
        const char* text;
    } cases[] = {
        {6, "6"},
        {"3,6,12", "3,6,12"},
        {6.0, "6"},
        {2.5, "2.5"},
        {-3, "-3"},
        {json::array({3, 6}), "[3,6]"},
        {true, "true"},
        {"", ""},
        {json::parse(R"({"b":[1,{"c":null,"d":[]}],"a":{}})"), R"({"a":{},"b":[1,{"c":null,"d":[]}]})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installment.dump());
        const Veltrane client =
            loadMerchants(json::array({merchant("S1", {{"Installment", c.installment}})}));
        EXPECT_EQ(client.installmentList, c.text);
        EXPECT_EQ(client.mersDict.at("S1").at("installmentList"), SettingValue(std::string(c.text)));
    }
}

// Read as a JSON object reader reads them: a repeated key's last value counts, and what is nested in
// members the loader does not read is passed over.
TEST_F(ConfigurationTest, RepeatedKeysAndNestedValues) {
    const std::string rest =
        R"("Currency":"TWD","VerifyReqURL":"v","OtherReqURL":"o","TrxToken":true,"IsAE":false)";
    const struct {
        const char* name;
        std::string element;  // the object text, in place of a merchant
        const char* merid;    // none: refused with `line`
        const char* line;
    } cases[] = {
        {"repeated MerID", R"({"MerID":"A",)" + rest + R"(,"MerID":"B"})", "B", nullptr},
        {"text then null", R"({"MerID":"A",)" + rest + R"(,"CVC2":true,"CVC2":null})", nullptr,
         "bad json merchant #1: \"CVC2\" is not a boolean (or 0 or 1)"},
        {"null then text", R"({"MerID":null,"MerID":"A",)" + rest + "}", "A", nullptr},
        {"members inside other members",
         R"({"Extra":[{"MerID":"X"},[{"MerID":"Y"}]],"MerID":"A",)" + rest + R"(,"Nested":{"MerID":"Z"}})",
         "A", nullptr},
        {"object as a text member", R"({"MerID":{"MerID":"A"},)" + rest + "}", nullptr,
         "bad json merchant #1: \"MerID\" is not a text"},
        {"array as a boolean member", R"({"MerID":"A",)" + rest + R"(,"IsAE":[false]})", nullptr,
         "bad json merchant #1: \"IsAE\" is not a boolean (or 0 or 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console;
        const Veltrane client = loadFile(payloadOf("[" + c.element + "]"));
        if (c.merid != nullptr) {
            EXPECT_EQ(client.merid, c.merid) << console.text();
            EXPECT_EQ(client.mersDict.count(c.merid), 1u);
            EXPECT_EQ(client.mersDict.size(), 1u);
        } else {
            EXPECT_TRUE(client.mersDict.empty());
            ASSERT_FALSE(console.lines().empty());
            EXPECT_EQ(console.lines().back(), c.line);
        }
    }
}

TEST_F(ConfigurationTest, BooleansAlsoTakeZeroAndOne) {
    const Veltrane client =
        loadMerchants(json::array({merchant("S1", {{"TrxToken", 0}, {"IsAE", 1}, {"CVC2", 1}})}));
    EXPECT_EQ(client.mersDict.at("S1").at("trxTokenFlag"), SettingValue(false));
    EXPECT_EQ(client.mersDict.at("S1").at("isAE"), SettingValue(true));
    EXPECT_EQ(client.mersDict.at("S1").at("CVC2"), SettingValue(true));
}

// A required member missing or of another type makes the whole configuration unusable.
TEST_F(ConfigurationTest, BadMemberRefusesTheWholeConfiguration) {
    const struct {
        json overrides;
        const char* line;
    } cases[] = {
        {{{"MerID", absent()}}, "bad json merchant #2: \"MerID\" is missing"},
        {{{"Currency", 840}}, "bad json merchant #2: \"Currency\" is not a text"},
        {{{"VerifyReqURL", nullptr}}, "bad json merchant #2: \"VerifyReqURL\" is not a text"},
        {{{"OtherReqURL", absent()}}, "bad json merchant #2: \"OtherReqURL\" is missing"},
        {{{"TrxToken", absent()}}, "bad json merchant #2: \"TrxToken\" is missing"},
        {{{"TrxToken", "true"}}, "bad json merchant #2: \"TrxToken\" is not a boolean (or 0 or 1)"},
        {{{"IsAE", 2}}, "bad json merchant #2: \"IsAE\" is not a boolean (or 0 or 1)"},
        {{{"CVC2", nullptr}}, "bad json merchant #2: \"CVC2\" is not a boolean (or 0 or 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::ConsoleCapture console;
        const Veltrane client = loadMerchants(json::array({merchant("S1"), merchant("S2", c.overrides)}));
        EXPECT_FALSE(client.confError);
        EXPECT_TRUE(client.mersDict.empty());
        EXPECT_TRUE(client.merid.empty());
        EXPECT_TRUE(client.currency.empty());
        ASSERT_FALSE(console.lines().empty());
        EXPECT_EQ(console.lines().back(), c.line);
    }
}

TEST_F(ConfigurationTest, BrokenDecryptedConfigurationIsNeverQuoted) {
    loadFile(payloadOf(R"([{"MerID":"SECRET-MERCHANT", oops)"));
    EXPECT_TRUE(console_.contains("Error aesECBDecrypt: ")) << console_.text();
    EXPECT_FALSE(console_.contains("SECRET")) << console_.text();
}

TEST_F(ConfigurationTest, DecryptedConfigurationIsNeverPrinted) {
    loadMerchants(json::array({merchant("SECRET-MERCHANT", {{"VerifyReqURL", "https://hidden.test/v"}})}));
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("decryptStr -> ", 0), 0u);
    EXPECT_NE(lines[0].find("1 entries"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SECRET-MERCHANT"), std::string::npos);
    EXPECT_EQ(lines[0].find("hidden.test"), std::string::npos);
}

// The file format is AES-ECB/PKCS#7 + Base64 as any standard tool writes it.
TEST_F(ConfigurationTest, ReadsAFileEncryptedByTheOpensslCommandLine) {
    const std::string plaintext = json::array({merchant("OSSL")}).dump();
    const auto plainFile = dir_.write("plain.json", plaintext);
    const std::string bits = std::to_string(internal::configurationKey().size() * 4);
    const std::string command = "openssl enc -aes-" + bits + "-ecb -nosalt -A -base64 -K " +
                                std::string(internal::configurationKey()) + " -in " + plainFile.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string payload;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) payload += buffer.data();
    ASSERT_EQ(pclose(pipe), 0);
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();

    const Veltrane client = loadFile(json{{"Payload", payload}}.dump());
    ASSERT_EQ(client.mersDict.count("OSSL"), 1u) << console_.text();
    EXPECT_EQ(client.currency, "TWD");
}

}  // namespace
}  // namespace veltrane
