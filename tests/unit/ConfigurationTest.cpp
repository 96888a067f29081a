#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/JsonNesting.h"
#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"
#include "support/TestSupport.h"
#include "veltrane/ConfigurationKey.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Builds one complete merchant and lays the overrides over it. An override of nullptr writes a
// JSON null, which is a different case from absent(), which removes the member.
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
    // A discarded value cannot come out of valid JSON text, so it serves as a mark that cannot be
    // mistaken for a real override such as null.
    return json(json::value_t::discarded);
}

class ConfigurationTest : public ::testing::Test {
protected:
    // Loads a Veltrane from a ToolKitConf.json with this text.
    Veltrane loadFile(std::string_view fileText) {
        // Replaces the file of an earlier load in the same test, then reads it through the
        // constructor.
        dir_.write("ToolKitConf.json", fileText);
        return Veltrane();
    }
    Veltrane loadMerchants(const json& merchants) {
        return loadFile(test::encryptedConfiguration(merchants.dump()));
    }

    // Comes before bundle_, whose initializer uses its path.
    test::TempDir dir_;
    test::MainBundleScope bundle_{dir_.path()};
    // The lines each load prints at the default level; debug adds which source gave the key.
    test::ConsoleCapture console_{console::Level::info};
};

// Returns the whole file text, not just the Payload value. It takes plain text, so tests can
// encrypt JSON that is broken, which loadMerchants() cannot express.
std::string payloadOf(std::string_view plaintext) {
    return test::encryptedConfiguration(plaintext);
}

TEST_F(ConfigurationTest, WithoutFileRecordsA0026AndSaysWhereItLooked) {
    const Veltrane client;
    EXPECT_TRUE(client.confError);
    EXPECT_EQ(client.confErrorCode, codes::kNoConfiguration);
    EXPECT_TRUE(client.mersDict.empty());
    // The default when nothing was loaded is true, so a false seen in other tests must come from a
    // file.
    EXPECT_TRUE(client.trxTokenFlag);
    EXPECT_FALSE(client.isAE);
    EXPECT_EQ(client.someProperty, "Veltrane");
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"configuration missing: no file at " +
                                                         (dir_.path() / "ToolKitConf.json").string()});
}

// Something else in place of the file is refused as what it is, never waited on (a FIFO without a
// writer would block an open for ever).
TEST_F(ConfigurationTest, NoRegularFileInPlaceOfTheFileIsNoFile) {
    const auto file = dir_.path() / "ToolKitConf.json";
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path&);
        const char* is;
    } cases[] = {
        {"a directory", [](const auto& path) { std::filesystem::create_directory(path); }, "a directory"},
        {"a FIFO", [](const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "a FIFO (named pipe)"},
        {"a device", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        c.make(file);
        test::ConsoleCapture console(console::Level::info);
        const Veltrane client;
        EXPECT_TRUE(client.confError);
        EXPECT_EQ(client.confErrorCode, codes::kNoConfiguration);
        const std::string says = file.string() + " is " + c.is + ", not a regular file";
        EXPECT_EQ(console.lines(), std::vector<std::string>{"configuration missing: " + says});
        EXPECT_EQ(client.confProblem.rfind("no configuration: " + says, 0), 0u) << client.confProblem;
    }
}

// A file loaded before, and unchanged since, is not read again: the next client gets the same
// settings and the same console lines. Only a file older than the file system's clock can blur is
// known by its identity, hence the wait.
TEST_F(ConfigurationTest, UnchangedFileGivesTheSameClientAndLinesUntilItChanges) {
    // One row that loads with an error recorded, one refused for a bad member and one that is not
    // JSON. The outcome must be repeated in all three, not just after a good load.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"two merchants", test::encryptedConfiguration(
                              json::array({merchant("S1"), merchant("S2", {{"CVC2", absent()}})}).dump())},
        {"a bad element",
         test::encryptedConfiguration(json::array({merchant("S1", {{"IsAE", "no"}})}).dump())},
        {"not JSON", "{Payload:"},
    };
    std::vector<std::unique_ptr<test::TempDir>> dirs;
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<test::TempDir>());
        dirs.back()->write("ToolKitConf.json", c.file);
    }
    // One wait after all the writes ages the three files together.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const test::MainBundleScope bundle(dirs[i]->path());
        test::ConsoleCapture first(console::Level::info);
        const Veltrane a;
        // Copied before the second capture starts, so it holds the first load's lines alone.
        const auto firstLines = first.lines();
        test::ConsoleCapture second(console::Level::info);
        const Veltrane b;
        EXPECT_EQ(second.lines(), firstLines);
        // Without this, two loads that both print nothing would pass the comparison above.
        EXPECT_FALSE(firstLines.empty());
        EXPECT_EQ(b.mersDict, a.mersDict);
        EXPECT_EQ(b.merid, a.merid);
        EXPECT_EQ(b.currency, a.currency);
        EXPECT_EQ(b.cvc2, a.cvc2);
        EXPECT_EQ(b.installmentList, a.installmentList);
        EXPECT_EQ(b.confError, a.confError);
        EXPECT_EQ(b.confErrorCode, a.confErrorCode);
    }

    // Rewritten in place to the same size, with its old modification time given back.
    const auto path = dirs[0]->path() / "ToolKitConf.json";
    const test::MainBundleScope bundle(dirs[0]->path());
    const auto modified = std::filesystem::last_write_time(path);
    const auto size = std::filesystem::file_size(path);
    // Opening for both reading and writing overwrites from the beginning without truncating. The
    // stream is a temporary that is closed at the end of the statement, so the data is written
    // before the old modification time is put back.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
        << test::encryptedConfiguration(json::array({merchant("S1"), merchant("S3")}).dump());
    std::filesystem::last_write_time(path, modified);
    // The sizes agree thanks to the cipher's padding. The old plaintext has 323 bytes, as its S2
    // lacks the 12 characters of CVC2, and the new one has 335; both are padded to 336.
    ASSERT_EQ(std::filesystem::file_size(path), size);
    const Veltrane rewritten;
    // Size and modification time match the old file, so recognizing a file by these two alone
    // would still give S2 here.
    EXPECT_EQ(rewritten.merid, "S3");
    EXPECT_FALSE(rewritten.confError);

    std::filesystem::remove(path);
    // A file that is gone must not be answered from memory.
    EXPECT_EQ(Veltrane().confErrorCode, codes::kNoConfiguration);
}

// The same for a file written a moment ago, as a rewrite within one tick of the file system's clock
// leaves it: same size and times.
TEST_F(ConfigurationTest, FileRewrittenInPlaceIsReadAgain) {
    const auto path =
        dir_.write("ToolKitConf.json", test::encryptedConfiguration(json::array({merchant("S1")}).dump()));
    const auto modified = std::filesystem::last_write_time(path);
    const auto size = std::filesystem::file_size(path);
    // This load has to come before the rewrite, so that there is an earlier result that could
    // wrongly be used again.
    EXPECT_EQ(Veltrane().merid, "S1");

    // S1 and S2 are equally long, so the encrypted text keeps its size. As above, the file is
    // overwritten in place and closed before its time is reset.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
        << test::encryptedConfiguration(json::array({merchant("S2")}).dump());
    std::filesystem::last_write_time(path, modified);
    ASSERT_EQ(std::filesystem::file_size(path), size);
    const Veltrane client;
    EXPECT_EQ(client.merid, "S2");
    EXPECT_EQ(client.mersDict.count("S1"), 0u);
}

TEST_F(ConfigurationTest, FromStringNeverTouchesTheFile) {
    // The payload is one object instead of an array, which the loader refuses with a line. Had the
    // file been read, the console would not stay empty.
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
    const std::string filePath = (dir_.path() / "ToolKitConf.json").string();
    // Merchant files are flat: a deep one is refused before anything recurses into it.
    const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
    json deepInstallment = json::array();
    for (int i = 0; i < 40; ++i) deepInstallment = json::array({deepInstallment});
    const std::string deepPayload = R"([{"MerID":"S1","Installment":)" + deep + "}]";
    const struct {
        const char* name;
        std::string file;
        std::string line;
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
        {"other key", wrongKeyPayload, filePath + ": made under another configuration key, or damaged"},
        {"plaintext not JSON", payloadOf("[{"), "Error aesECBDecrypt:  JSON parse error 101 at byte 3"},
        {"plaintext number out of range", payloadOf("[1e400]"), "Error aesECBDecrypt:  JSON parse error 406"},
        {"file nested 50,000 deep", deep,
         "parse json error the file nests arrays or objects deeper than 32 levels: merchant files are flat"},
        {"payload nested 50,000 deep", payloadOf(deepPayload),
         "bad json the decrypted payload nests arrays or objects deeper than 32 levels: merchant files are "
         "flat"},
        // The parser stops at the first error: a deep part after it is still what is said.
        {"file deep after a syntax error", "[1,," + deep,
         "parse json error the file nests arrays or objects deeper than 32 levels"},
        {"payload deep after a syntax error", payloadOf("[{]" + deep),
         "bad json the decrypted payload nests arrays or objects deeper than 32 levels"},
        {"payload nested 42 deep",
         payloadOf(json::array({merchant("S1", {{"Installment", deepInstallment}})}).dump()),
         "bad json the decrypted payload nests"},
        {"plaintext bare string", payloadOf("\"S1\""), "bad json"},
        {"plaintext bare number", payloadOf("6"), "bad json"},
        {"plaintext object", payloadOf("{}"), "bad json"},
        {"array with a number", payloadOf("[1]"), "bad json"},
        {"array with an object and a number", payloadOf(json::array({merchant("S1"), 1}).dump()), "bad json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console(console::Level::info);
        const Veltrane client = loadFile(c.file);
        EXPECT_FALSE(client.confError);
        EXPECT_TRUE(client.confErrorCode.empty());
        EXPECT_TRUE(client.mersDict.empty());
        EXPECT_TRUE(client.merid.empty());
        EXPECT_TRUE(client.trxTokenFlag);
        const auto lines = console.lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << console.text();
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << console.text();
        }
    }
}

TEST_F(ConfigurationTest, LoadsEveryEntryAndKeepsTheLastInThePlainProperties) {
    // S2 differs from S1 in every member, so a value left over from S1 would be noticed in either
    // the entry or the plain properties.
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
    // The entry uses its own key names, for instance trxTokenFlag for TrxToken. MerID is not among
    // them, since it is the key of mersDict.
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
    // The plain properties hold one merchant at a time. Each entry overwrites them, so after the
    // load they describe the last.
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
    // An array without merchants is a valid configuration, whereas the empty object is refused as
    // "bad json".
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
    // For Installment, null and absent mean the same, and both take the value of the merchant
    // before. For CVC2 only absence is allowed, and a null refuses the file. So S2 ends up with
    // "3,6" and true from S1, and S3 with the carried "3,6" and its own false.
    const Veltrane client =
        loadMerchants(json::array({merchant("S1", {{"Installment", "3,6"}, {"CVC2", true}}),
                                   merchant("S2", {{"Installment", nullptr}, {"CVC2", absent()}}),
                                   merchant("S3", {{"Installment", absent()}, {"CVC2", false}})}));
    // The error belongs to the client, not to S2. chkForAuth() answers with this code before it
    // looks at the request, so it affects S1 and S3 too, although all three entries are loaded.
    EXPECT_TRUE(client.confError);
    EXPECT_EQ(client.confErrorCode, codes::kNoCvc2Setting);  // stays, though S3 has CVC2 again
    EXPECT_EQ(client.mersDict.at("S2").at("installmentList"), SettingValue("3,6"));
    EXPECT_EQ(client.mersDict.at("S2").at("CVC2"), SettingValue(true));
    EXPECT_EQ(client.mersDict.at("S3").at("installmentList"), SettingValue("3,6"));
    EXPECT_EQ(client.mersDict.at("S3").at("CVC2"), SettingValue(false));
    EXPECT_EQ(client.mersDict.size(), 3u);
}

TEST_F(ConfigurationTest, InstallmentTextForm) {
    // Any JSON type is accepted for Installment and turned into text. A whole number loses its
    // fraction, so 6.0 becomes "6", while 2.5 stays. Arrays and objects become compact JSON
    // without spaces. The json type sorts object keys, so in the last row "a" stands before "b" in
    // the file already.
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
        // The same text has to arrive in the plain property and in the merchant's entry.
        EXPECT_EQ(client.installmentList, c.text);
        EXPECT_EQ(client.mersDict.at("S1").at("installmentList"), SettingValue(std::string(c.text)));
    }
}

// Read as a JSON object reader reads them: a repeated key's last value counts, and what is nested in
// members the loader does not read is passed over.
TEST_F(ConfigurationTest, RepeatedKeysAndNestedValues) {
    // The members that each row needs besides MerID. CVC2 is not included; its absence records an
    // error but still loads the entry, so rows without it can expect a merchant.
    const std::string rest =
        R"("Currency":"TWD","VerifyReqURL":"v","OtherReqURL":"o","TrxToken":true,"IsAE":false)";
    // The elements are written as text because a json value holds one value for each key and could
    // not express a repetition. In the second row the last CVC2 is null, so the true before it is
    // of no use and the file is refused. In the third the null comes first and is replaced by "A".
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
        test::ConsoleCapture console(console::Level::info);
        const Veltrane client = loadFile(payloadOf("[" + c.element + "]"));
        if (c.merid != nullptr) {
            EXPECT_EQ(client.merid, c.merid) << console.text();
            // Together with the size of 1 this shows that the overridden ID and the nested ones
            // made no entries.
            EXPECT_EQ(client.mersDict.count(c.merid), 1u);
            EXPECT_EQ(client.mersDict.size(), 1u);
        } else {
            EXPECT_TRUE(client.mersDict.empty());
            ASSERT_FALSE(console.lines().empty());
            EXPECT_EQ(console.lines().back(), c.line);
        }
    }
}

// The file's "Payload" as a tree of the file gives it: the last of repeated keys counts, and only the
// top-level object's own member.
TEST_F(ConfigurationTest, PayloadIsReadAsATreeGivesIt) {
    const std::string payload =
        json::parse(test::encryptedConfiguration(json::array({merchant("S1")}).dump())).at("Payload");
    const std::string text = "\"" + payload + "\"";
    const struct {
        const char* name;
        std::string file;
        bool loads;
    } cases[] = {
        {"number then text", R"({"Payload":12,"Payload":)" + text + "}", true},
        {"text then number", R"({"Payload":)" + text + R"(,"Payload":12})", false},
        {"text then object", R"({"Payload":)" + text + R"(,"Payload":{"Payload":)" + text + "}}", false},
        {"text then array", R"({"Payload":)" + text + R"(,"Payload":[)" + text + "]}", false},
        {"only in a nested object", R"({"Other":{"Payload":)" + text + "}}", false},
        {"in an array at the top", "[{\"Payload\":" + text + "}]", false},
        {"after nested ones", R"({"Other":[1,{"Payload":2}],"Payload":)" + text + R"(,"More":{"x":null}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConsoleCapture console(console::Level::info);
        const Veltrane client = loadFile(c.file);
        EXPECT_EQ(client.mersDict.count("S1"), c.loads ? 1u : 0u) << console.text();
        EXPECT_FALSE(client.confError);
        if (!c.loads) {
            EXPECT_TRUE(console.lines().empty()) << console.text();
        }
    }
}

TEST_F(ConfigurationTest, BooleansAlsoTakeZeroAndOne) {
    // The numbers are stored as real booleans, which matters to chkForAuth(), where a setting of
    // another type is not accepted.
    const Veltrane client =
        loadMerchants(json::array({merchant("S1", {{"TrxToken", 0}, {"IsAE", 1}, {"CVC2", 1}})}));
    EXPECT_EQ(client.mersDict.at("S1").at("trxTokenFlag"), SettingValue(false));
    EXPECT_EQ(client.mersDict.at("S1").at("isAE"), SettingValue(true));
    EXPECT_EQ(client.mersDict.at("S1").at("CVC2"), SettingValue(true));
}

// A required member missing or of another type makes the whole configuration unusable.
TEST_F(ConfigurationTest, BadMemberRefusesTheWholeConfiguration) {
    // The overrides go to the second of two merchants, which is why the messages say #2: the count
    // starts at 1. A missing member and one of the wrong type get different wording. Numbers other
    // than 0 and 1 are no booleans, and neither is the text "true".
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
        test::ConsoleCapture console(console::Level::info);
        const Veltrane client = loadMerchants(json::array({merchant("S1"), merchant("S2", c.overrides)}));
        EXPECT_FALSE(client.confError);
        // S1 is valid and comes first, yet it is not kept either. Nothing may be stored until all
        // merchants have been checked.
        EXPECT_TRUE(client.mersDict.empty());
        // The plain properties must stay empty too, so S1 may not leave traces in them.
        EXPECT_TRUE(client.merid.empty());
        EXPECT_TRUE(client.currency.empty());
        ASSERT_FALSE(console.lines().empty());
        EXPECT_EQ(console.lines().back(), c.line);
    }
}

TEST_F(ConfigurationTest, BrokenDecryptedConfigurationIsNeverQuoted) {
    // Two ways to break the parser: bad syntax after the ID, and a number too large for a double.
    // The JSON library's own messages quote the text they stopped at, so passing them on would
    // print parts of the configuration.
    for (const char* broken :
         {R"([{"MerID":"SECRET-MERCHANT", oops)", R"([{"MerID":"SECRET-MERCHANT","X":1e999}])"}) {
        SCOPED_TRACE(broken);
        test::ConsoleCapture console(console::Level::info);
        // The client is thrown away, as only the console matters here.
        loadFile(payloadOf(broken));
        EXPECT_TRUE(console.contains("Error aesECBDecrypt: ")) << console.text();
        EXPECT_FALSE(console.contains("SECRET")) << console.text();
        EXPECT_FALSE(console.contains("1e999")) << console.text();
    }
}

// Depth is counted over brackets outside strings only.
TEST(JsonNesting, CountsBracketsOutsideStrings) {
    // Gives depth opening brackets followed by as many closing ones, so nested(2) is "[[]]".
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Siblings do not add up: an outer bracket around two groups of 31 is 32 levels deep, although
    // it has 63 opening brackets. After an escaped backslash the quote ends the string, so the
    // brackets behind it count, 33 inside the outer one. The text need not be valid JSON, as the
    // unclosed braces show.
    const struct {
        std::string text;
        bool tooDeep;
    } cases[] = {
        {nested(32), false},
        {nested(33), true},
        {"[" + nested(31) + "," + nested(31) + "]", false},  // wide is fine
        {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", false},
        {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", false},  // an escaped quote stays inside
        {R"(["\\"  )" + nested(33), true},                            // an escaped backslash does not
        {std::string(33, '{'), true},
        {std::string(40, ']') + nested(32), false},  // stray closers do not make room
        {"", false},
    };
    for (const auto& c : cases) {
        // The texts can be long, so the beginning has to do for the trace.
        SCOPED_TRACE(c.text.substr(0, 50));
        // Called without a bound, so this also fixes the default: 32 levels pass and 33 do not.
        EXPECT_EQ(internal::nestsDeeperThan(c.text), c.tooDeep);
    }
}

// Up to the bound a merchant file still loads.
TEST_F(ConfigurationTest, NestingUpToTheBoundLoads) {
    json installment = json::array();
    for (int i = 0; i < 29; ++i)
        installment = json::array({installment});  // 30 arrays, in an object in an array
    // One more wrap would make 33 levels and have the file refused.
    const Veltrane client = loadMerchants(json::array({merchant("S1", {{"Installment", installment}})}));
    EXPECT_EQ(client.mersDict.count("S1"), 1u) << console_.text();
}

TEST_F(ConfigurationTest, DecryptedConfigurationIsNeverPrinted) {
    loadMerchants(json::array({merchant("SECRET-MERCHANT", {{"VerifyReqURL", "https://hidden.test/v"}})}));
    const auto lines = console_.lines();
    // A successful load prints a single line at this level, and that line gives the number of
    // entries in place of the decrypted text.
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
    // A test key of its own: the user's key stays off a command line.
    const std::string keyHex = "00112233445566778899AABBCCDDEEFF0011223344556677";
    // Must be set before loadFile(), since the constructor looks for the key when it decrypts.
    ASSERT_TRUE(setConfigurationKey(keyHex));
    // -K passes the key as it is, without deriving it from a password, and -nosalt leaves out the
    // salt header. -A puts the Base64 on one line, which is needed because a Payload with a line
    // break is refused. The padding is PKCS#7 by default.
    const std::string command =
        "openssl enc -aes-192-ecb -nosalt -A -base64 -K " + keyHex + " -in " + plainFile.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string payload;
    // fgets() fills it with at most 255 characters at a time, so the loop below joins the pieces
    // of a longer output.
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) payload += buffer.data();
    // A shell that cannot find openssl ends with a nonzero status, so a missing tool fails here
    // and not later as a bad payload.
    ASSERT_EQ(pclose(pipe), 0);
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();

    const Veltrane client = loadFile(json{{"Payload", payload}}.dump());
    // The key applies to the whole process and comes before the other sources, so it is taken back
    // before the assertion below can end the test.
    setConfigurationKey("");
    ASSERT_EQ(client.mersDict.count("OSSL"), 1u) << console_.text();
    EXPECT_EQ(client.currency, "TWD");
}

}  // namespace
}  // namespace veltrane
