#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"
#include "support/TestSupport.h"
#include "veltrane/ConfigurationKey.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// The four keys differ, so the bytes found tell which source was used. Each has 32 hex digits,
// which is 16 bytes.
constexpr std::string_view kSetKey = "11111111111111111111111111111111";
constexpr std::string_view kFileKey = "22222222222222222222222222222222";
constexpr std::string_view kEnvironmentKey = "33333333333333333333333333333333";
constexpr std::string_view kUserKey = "44444444444444444444444444444444";

// Sets (or, with none, unsets) an environment variable for the scope's lifetime.
class EnvironmentScope {
public:
    EnvironmentScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copies the text at once, because the pointer from getenv() may become invalid with the
        // setenv() that follows.
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        // No value removes the variable, which is not the same as setting it to an empty text. The
        // last argument makes setenv() replace an existing value.
        value ? setenv(name_.c_str(), value->c_str(), 1) : unsetenv(name_.c_str());
    }
    ~EnvironmentScope() {
        previous_ ? setenv(name_.c_str(), previous_->c_str(), 1) : unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, possibly after another scope has changed
    // it.
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::filesystem::path keyFile(const test::TempDir& dir, std::string_view name, std::string_view hex,
                              mode_t mode) {
    // The line break is there because key files usually end with one; the key must be read without
    // it.
    const auto path = dir.write(name, std::string(hex) + "\n");
    // Set explicitly after writing, so the process's umask has no influence on the mode under
    // test.
    chmod(path.c_str(), mode);
    return path;
}

TEST(ConfigurationKey, FoundFromEachSourceInOrder) {
    test::TempDir dir;
    const auto fileKey = keyFile(dir, "file-key", kFileKey, 0600);
    const auto readable = keyFile(dir, "readable-key", kFileKey, 0644);
    const auto writable = keyFile(dir, "writable-key", kFileKey, 0620);
    std::filesystem::create_directories(dir.path() / "config" / "veltrane");
    keyFile(dir, "config/veltrane/configuration-key", kUserKey, 0600);
    const std::string config = (dir.path() / "config").string();
    const std::string nowhere = (dir.path() / "nowhere").string();
    // Opened without waiting, and refused as what they are: a FIFO without a writer would block.
    const auto fifo = dir.path() / "fifo-key";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir.path() / "fifo-config" / "veltrane");
    ASSERT_EQ(mkfifo((dir.path() / "fifo-config/veltrane/configuration-key").c_str(), 0600), 0);
    const std::string fifoConfig = (dir.path() / "fifo-config").string();

    const struct {
        const char* name;
        std::optional<std::string_view> set;
        std::optional<std::string> file, environment, configHome;
        std::optional<std::string_view> expected;  // none: no key, with `says` in the problem
        const char* says;
    } cases[] = {
        {"the app's call first", kSetKey, fileKey.string(), std::string(kEnvironmentKey), config, kSetKey,
         "setConfigurationKey"},
        {"then the key file variable",
         {},
         fileKey.string(),
         std::string(kEnvironmentKey),
         config,
         kFileKey,
         "VELTRANE_CONFIGURATION_KEY_FILE"},
        {"then the key variable",
         {},
         {},
         std::string(kEnvironmentKey),
         config,
         kEnvironmentKey,
         "VELTRANE_CONFIGURATION_KEY"},
        {"then the user's key file", {}, {}, {}, config, kUserKey, "user's key file"},
        {"a file others can read is refused",
         {},
         readable.string(),
         std::string(kEnvironmentKey),
         config,
         {},
         "chmod 600"},
        {"a file others can write is refused", {}, writable.string(), {}, config, {}, "by others"},
        {"a named file that is not there",
         {},
         (dir.path() / "none").string(),
         {},
         config,
         {},
         "is not there"},
        {"a named FIFO",
         {},
         fifo.string(),
         {},
         config,
         {},
         "is a FIFO (named pipe), not a regular file; refused"},
        {"a named device",
         {},
         std::string("/dev/zero"),
         {},
         config,
         {},
         "is a character device, not a regular file"},
        {"a named directory", {}, dir.path().string(), {}, config, {}, "is a directory, not a regular file"},
        {"the user's key file a FIFO", {}, {}, {}, fifoConfig, {}, "configuration-key is a FIFO"},
        {"a key that is not hex", {}, {}, std::string("not a key"), config, {}, "32, 48 or 64"},
        {"none at all", {}, {}, {}, nowhere, {}, "no configuration key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.set) {
            ASSERT_TRUE(setConfigurationKey(*c.set));
        }
        const EnvironmentScope file("VELTRANE_CONFIGURATION_KEY_FILE", c.file);
        const EnvironmentScope environment("VELTRANE_CONFIGURATION_KEY", c.environment);
        const EnvironmentScope configHome("XDG_CONFIG_HOME", c.configHome);
        const auto key = internal::findConfigurationKey();
        setConfigurationKey("");
        if (c.expected) {
            ASSERT_TRUE(key.bytes) << key.problem;
            EXPECT_EQ(*key.bytes, *bytesFromHexString(*c.expected));
            EXPECT_NE(key.source.find(c.says), std::string::npos) << key.source;
        } else {
            EXPECT_FALSE(key.bytes);
            EXPECT_NE(key.problem.find(c.says), std::string::npos) << key.problem;
        }
        for (const auto hex : {kSetKey, kFileKey, kEnvironmentKey, kUserKey}) {
            EXPECT_EQ(key.source.find(hex), std::string::npos);
            EXPECT_EQ(key.problem.find(hex), std::string::npos);
        }
    }
    const auto refused = setConfigurationKey("0011");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), ResultCode::invalidArgument);
    EXPECT_EQ(refused.message().find("0011"), std::string::npos);  // never the key itself
}

// A merchant's file made with another key than the build's loads once its key is given at run time.
TEST(ConfigurationKey, AFileMadeWithAnotherKeyLoadsWithoutARebuild) {
    test::TempDir dir;
    const auto merchantKey = keyFile(dir, "merchant-key", kFileKey, 0600);
    const auto configuration = internal::configurationFileText(
        R"([{"MerID": "MERCHANT-1", "Currency": "USD", "VerifyReqURL": "https://gw.test/v",
            "OtherReqURL": "https://gw.test/o", "TrxToken": true, "IsAE": false, "CVC2": true}])",
        *bytesFromHexString(kFileKey));
    dir.write("ToolKitConf.json", configuration);
    const test::MainBundleScope bundle(dir.path());
    const EnvironmentScope file("VELTRANE_CONFIGURATION_KEY_FILE", merchantKey.string());
    test::ConsoleCapture console;
    const Veltrane client;
    EXPECT_EQ(client.mersDict.count("MERCHANT-1"), 1u) << console.text();
    EXPECT_TRUE(
        console.contains("configuration key from VELTRANE_CONFIGURATION_KEY_FILE=" + merchantKey.string()));
    EXPECT_FALSE(console.contains(kFileKey));

    // The same file under a key others can read: refused, said at the default level, nothing loaded.
    chmod(merchantKey.c_str(), 0644);
    test::ConsoleCapture defaultLevel(console::Level::info);
    const Veltrane refused;
    EXPECT_TRUE(refused.mersDict.empty());
    EXPECT_TRUE(defaultLevel.contains("can be read or written by others")) << defaultLevel.text();
    EXPECT_FALSE(defaultLevel.contains(kFileKey));
}

// Why a request has no merchant entry ("A0002"): the record and the console say which cause, and the
// advice fits it.
TEST(ConfigurationKey, ANoMerchantEntryRecordSaysWhy) {
    test::TempDir dir;
    const auto merchantKey = keyFile(dir, "merchant-key", kFileKey, 0600);
    const auto otherKey = keyFile(dir, "other-key", kEnvironmentKey, 0600);
    const std::string merchants =
        R"([{"MerID": "S1", "Currency": "TWD", "VerifyReqURL": "https://gw.test/v",
            "OtherReqURL": "https://gw.test/o", "TrxToken": true, "IsAE": false, "CVC2": true}])";
    const std::string underMerchantKey =
        internal::configurationFileText(merchants, *bytesFromHexString(kFileKey));
    const std::string notMerchants = internal::configurationFileText("{}", *bytesFromHexString(kFileKey));
    const std::string nowhere = (dir.path() / "nowhere").string();
    const std::string file = (dir.path() / "ToolKitConf.json").string();
    const struct {
        const char* name;
        std::optional<std::string> fileText;  // none: no file
        std::optional<std::string> keyFile;   // none: no key anywhere
        const char* storeId;
        std::vector<std::string> says;  // the record's reason starts with the first and holds the rest
    } cases[] = {
        {"an unknown store ID",
         underMerchantKey,
         merchantKey.string(),
         "S9",
         {"unknown store ID: ", "\"S9\"", "fix the request's storeID"}},
        {"no configuration",
         std::nullopt,
         merchantKey.string(),
         "S1",
         {"no configuration: ", file + " is not there", "Bundle::setMain"}},
        {"no key",
         underMerchantKey,
         std::nullopt,
         "S1",
         {"no key: ", "no configuration key", "give the app the key the file was made under"}},
        {"another key",
         underMerchantKey,
         otherKey.string(),
         "S1",
         {"not decrypted: ",
          file + " does not decrypt under VELTRANE_CONFIGURATION_KEY_FILE=" + otherKey.string(),
          "give the app the key the file was made under", "veltrane-conf encrypt"}},
        {"no merchant array",
         notMerchants,
         merchantKey.string(),
         "S1",
         {"not loaded: ", "not an array of merchant objects", "veltrane-conf check " + file}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.fileText) dir.write("ToolKitConf.json", *c.fileText);
        const test::MainBundleScope bundle(dir.path());
        const EnvironmentScope keyVariable("VELTRANE_CONFIGURATION_KEY_FILE", c.keyFile);
        const EnvironmentScope environment("VELTRANE_CONFIGURATION_KEY", std::nullopt);
        const EnvironmentScope configHome("XDG_CONFIG_HOME", nowhere);
        VeltraneParams request;
        request.storeID = c.storeId;
        test::ConsoleCapture console(console::Level::warn);
        // authRev: the configuration's own code (A0026) comes first in chkForAuth.
        const auto result = Veltrane().authRev(request);
        EXPECT_EQ(result->retcode, codes::kNoMerchantEntry);
        const std::string& why = result->merchantEntryError;
        EXPECT_EQ(why.rfind(c.says.front(), 0), 0u) << why;
        for (const auto& piece : c.says)
            EXPECT_NE(why.find(piece), std::string::npos) << piece << " in " << why;
        EXPECT_TRUE(console.contains("no merchant entry: " + why)) << console.text();
        for (const auto hex : {kFileKey, kEnvironmentKey}) EXPECT_EQ(why.find(hex), std::string::npos);
    }
}

// A merchant entry the app wrote itself without the operation's address.
TEST(ConfigurationKey, AnEntryWithoutTheAddressSaysSo) {
    Veltrane client("app's own entries");
    client.mersDict["S1"] = {{"currency", std::string("TWD")}};
    VeltraneParams request;
    request.storeID = "S1";
    const auto result = client.auth(request);
    EXPECT_EQ(result->retcode, codes::kNoMerchantEntry);
    EXPECT_EQ(result->merchantEntryError.rfind(
                  "no address: the merchant entry of \"S1\" has no \"verifyReqURL\"", 0),
              0u)
        << result->merchantEntryError;
}

}  // namespace
}  // namespace veltrane
