#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"
#include "support/TestSupport.h"
#include "veltrane/ConfigurationKey.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

constexpr std::string_view kSetKey = "11111111111111111111111111111111";
constexpr std::string_view kFileKey = "22222222222222222222222222222222";
constexpr std::string_view kEnvironmentKey = "33333333333333333333333333333333";
constexpr std::string_view kUserKey = "44444444444444444444444444444444";

// Sets (or, with none, unsets) an environment variable for the scope's lifetime.
class EnvironmentScope {
public:
    EnvironmentScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        value ? setenv(name_.c_str(), value->c_str(), 1) : unsetenv(name_.c_str());
    }
    ~EnvironmentScope() {
        previous_ ? setenv(name_.c_str(), previous_->c_str(), 1) : unsetenv(name_.c_str());
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::filesystem::path keyFile(const test::TempDir& dir, std::string_view name, std::string_view hex,
                              mode_t mode) {
    const auto path = dir.write(name, std::string(hex) + "\n");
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

}  // namespace
}  // namespace veltrane
