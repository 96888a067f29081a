// veltrane-conf as a merchant runs it: encrypt, check, and what it says when something is wrong.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "configuration/ConfigurationCodec.h"
#include "configuration/ConfigurationKey.h"

extern char** environ;

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// What a finished program left behind. The status stays -1 unless the program exited by itself, so
// a crash matches no exit code a test expects.
struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs `program` with `arguments` to its end.
Outcome run(const std::string& program, std::vector<std::string> arguments) {
    std::array<int, 2> pipeFds{};
    if (pipe(pipeFds.data()) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one pipe, so a test can look for a text without caring which stream
    // carried it.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, so the vector must not change from here
    // until the spawn; the program's name was therefore inserted first.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the loop, or read would never report the
    // end of the output.
    close(pipeFds[1]);
    Outcome outcome;
    std::array<char, 4096> buffer{};
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // its write and never exit.
    for (ssize_t n = 0; (n = read(pipeFds[0], buffer.data(), buffer.size())) > 0;)
        outcome.output.append(buffer.data(), n);
    close(pipeFds[0]);
    // Checked only now, when both pipe ends are closed, so that a failed start leaks no
    // descriptor.
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome conf(std::vector<std::string> arguments) {
    return run(VELTRANE_CONF_COMMAND, std::move(arguments));
}

std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A complete entry, built anew on each call, so a test can erase one field and have that as the
// only problem. The default VerifyReqURL is plain http but on this machine, which keeps the
// warning about card data out of the other tests.
nlohmann::json merchant(std::string merid, std::string verifyReqURL = "http://127.0.0.1:8080/verify") {
    return {{"MerID", std::move(merid)},
            {"Currency", "TWD"},
            {"VerifyReqURL", std::move(verifyReqURL)},
            {"OtherReqURL", "https://gateway.example/other"},
            {"TrxToken", false},
            {"IsAE", false},
            {"CVC2", true},
            {"Installment", "3,6"}};
}

// `levels` arrays and objects nested in one another: a merchant array with an "Installment" of
// nested arrays.
std::string nested(int levels) {
    // The outer array and the merchant object are two of the levels, the brackets the rest:
    // nested(33) puts 31 pairs into the object, 33 levels in all.
    std::string installment = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    std::string element = merchant("M1").dump();
    // Replaces the five characters "3,6" with its quotes, so the brackets stand as JSON arrays and
    // not as text inside a string.
    element.replace(element.find("\"3,6\""), 5, installment);
    return "[" + element + "]";
}

// 32 hex digits give the 16 bytes of an AES-128 key. The tests below repeat the same digits as
// text where the tool is to be handed this key.
const Bytes kOtherKey = *bytesFromHexString("00112233445566778899AABBCCDDEEFF");

// Gives each test a new directory of its own, so that files() shows exactly what the test and the
// tool put there, and removes it with all its contents afterwards.
class ConfToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place with the name it chose, hence a modifiable string
        // that is read back only after the call.
        std::string pattern = (fs::temp_directory_path() / "veltrane-conf-test-XXXXXX").string();
        // A fatal assertion needs a function returning void, which SetUp is and a constructor is
        // not.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, std::string_view contents) const {
        // The temporary stream closes at the end of this statement, so the contents are on file
        // before the path is handed to the tool. An existing file is replaced.
        std::ofstream(dir_ / name, std::ios::binary) << contents;
        return dir_ / name;
    }
    // Names directly in the directory, not those in subdirectories. Sorted because directory
    // iteration has no set order; capitals come first, so "ToolKitConf.json" precedes
    // "merchants.json".
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(ConfToolTest, EncryptsWhatCheckThenReadsBack) {
    write("merchants.json", nlohmann::json{merchant("M1"), merchant("M2")}.dump(2));
    const auto encrypted = conf({"encrypt", path("merchants.json"), path("ToolKitConf.json")});
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    EXPECT_NE(encrypted.output.find("wrote " + path("ToolKitConf.json")), std::string::npos);
    // Only the input and the output: no temporary file stays behind after a success either.
    EXPECT_EQ(files(), (std::vector<std::string>{"ToolKitConf.json", "merchants.json"}));

    const auto checked = conf({"check", path("ToolKitConf.json")});
    EXPECT_EQ(checked.status, 0) << checked.output;
    // The newlines around "ok" make it match only as a line of its own, not as part of another
    // word.
    for (const char* line : {"2 merchant(s)", "merchant \"M2\"", "  CVC2 = true", "\nok\n"}) {
        EXPECT_NE(checked.output.find(line), std::string::npos) << line << "\n" << checked.output;
    }
    // The tool inherits this process's environment, so both should settle on the same key and name
    // the same source for it.
    EXPECT_NE(checked.output.find("configuration key: " + internal::findConfigurationKey().source),
              std::string::npos)
        << checked.output;
}

// Whatever is wrong with the input, OUT keeps what it held and nothing else is left behind.
TEST_F(ConfToolTest, EncryptWritesNothingWhenTheInputHasAProblem) {
    fs::create_directory(dir_ / "a-directory");
    auto withoutCvc2 = merchant("M1");
    withoutCvc2.erase("CVC2");
    auto withoutMerID = merchant("M1");
    withoutMerID.erase("MerID");
    const struct {
        const char* name;
        std::string input;  // empty: IN is the directory "a-directory"
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"syntax error", "[\n  {\"MerID\": \"M1\",\n  }\n]", 2, {"line 3, column 3", "syntax error"}},
        {"not an array", R"({"MerID": "M1"})", 2, {"must hold a JSON array"}},
        {"nested too deep", nested(33), 2, {"deeper than 32 levels"}},
        {"a directory", "", 2, {"cannot read", "it is a directory"}},
        {"no MerID", nlohmann::json{withoutMerID}.dump(), 1, {"merchant #1", "\"MerID\" is missing"}},
        {"no CVC2",
         nlohmann::json{withoutCvc2}.dump(),
         1,
         {"CVC2 = missing", "merchant \"M1\" has no \"CVC2\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, so every one starts from an output file whose contents are
        // known.
        write("ToolKitConf.json", "what was there before");
        const std::string in = c.input.empty() ? path("a-directory") : write("in.json", c.input).string();
        const auto outcome = conf({"encrypt", in, path("ToolKitConf.json")});
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        for (const auto& text : c.says)
            EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find("ToolKitConf.json not written"), std::string::npos) << outcome.output;
        EXPECT_EQ(readText(dir_ / "ToolKitConf.json"), "what was there before");
        // The output file being intact is not enough: a leftover temporary file would show up here
        // under a fourth name.
        for (const auto& name : files()) {
            EXPECT_TRUE(name == "a-directory" || name == "in.json" || name == "ToolKitConf.json") << name;
        }
    }
}

// The other side of the limit: 33 levels are refused above, 32 are not. Only the depth message is
// checked, because an "Installment" made of arrays may be faulted on other grounds.
TEST_F(ConfToolTest, NestingOfThirtyTwoLevelsIsNotRefusedAsTooDeep) {
    write("in.json", nested(32));
    const auto outcome = conf({"encrypt", path("in.json"), path("ToolKitConf.json")});
    EXPECT_EQ(outcome.output.find("deeper than"), std::string::npos) << outcome.output;
}

// The input is good, so the failure is that of writing alone: status 2, and neither the missing
// directory nor a stray file appears.
TEST_F(ConfToolTest, EncryptIntoAMissingDirectoryFailsCleanly) {
    write("in.json", nlohmann::json{merchant("M1")}.dump());
    const auto outcome = conf({"encrypt", path("in.json"), path("no-such-dir/ToolKitConf.json")});
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("not written"), std::string::npos) << outcome.output;
    EXPECT_EQ(files(), std::vector<std::string>{"in.json"});
}

TEST_F(ConfToolTest, CheckSaysWhatIsWrongWithTheFile) {
    fs::create_directory(dir_ / "a-directory");
    ASSERT_EQ(mkfifo(path("a-fifo").c_str(), 0600), 0);  // no writer: an open that waits never returns
    const std::string merchants = nlohmann::json{merchant("M1")}.dump();
    auto withoutCvc2 = merchant("M1");
    withoutCvc2.erase("CVC2");
    const std::string buildKey = "does not decrypt under " + internal::findConfigurationKey().source;
    const std::string anotherKey = "it was made under another configuration key, or it is damaged";
    const struct {
        const char* name;
        std::string file;  // empty: FILE is `at`
        std::vector<std::string> arguments;
        std::vector<std::string> says;
        std::string at = {};
    } cases[] = {
        {"another key", internal::configurationFileText(merchants, kOtherKey), {}, {buildKey, anotherKey}},
        {"another key than --key",
         internal::configurationFileText(merchants, internal::configurationKeyInUse()),
         {"--key", "00112233445566778899AABBCCDDEEFF"},
         {"does not decrypt under the key given with --key", anotherKey}},
        // Decrypts, padding and all, to something that is no merchant array: a wrong key now and then.
        {"decrypts to no JSON",
         internal::configurationFileText("\x01\x02 no json", internal::configurationKeyInUse()),
         {},
         {anotherKey}},
        {"not whole blocks",
         R"({"Payload": "AAECAwQFBgcICQoLDA0ODxA="})",
         {},
         {"damaged", "not whole AES blocks"}},
        {"syntax error", "{\n  \"Payload\": \"AAAA\",\n}", {}, {"line 3, column 1", "syntax error"}},
        {"a directory",
         "",
         {},
         {"cannot read", "it is a directory, not a regular file"},
         path("a-directory")},
        {"a FIFO", "", {}, {"it is a FIFO (named pipe), not a regular file"}, path("a-fifo")},
        {"a device", "", {}, {"cannot read /dev/zero: it is a character device"}, "/dev/zero"},
        {"no CVC2",
         internal::configurationFileText(nlohmann::json{withoutCvc2}.dump(),
                                         internal::configurationKeyInUse()),
         {},
         {"  CVC2 = missing", "A0001: merchant \"M1\" has no \"CVC2\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.file.empty() ? c.at : write("ToolKitConf.json", c.file).string();
        std::vector<std::string> arguments{"check", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = conf(arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        for (const auto& text : c.says)
            EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
    }
}

// Card data to an http:// endpoint off this machine crosses the network in the clear: a warning,
// and the exit status is that of a good file.
TEST_F(ConfToolTest, CheckWarnsOfPlainHttpOffThisMachine) {
    const struct {
        const char* url;
        bool warns;
    } cases[] = {
        {"http://gateway.example/verify", true},   {"http://10.1.2.3:8080/verify", true},
        {"HTTP://Gateway.Example/verify", true},   {"http://localhost.gateway.example/verify", true},
        {"https://gateway.example/verify", false}, {"http://127.0.0.1:8080/verify", false},
        {"http://127.8.9.10/verify", false},       {"http://localhost:8080/verify", false},
        {"http://LOCALHOST./verify", false},       {"http://[::1]:8080/verify", false},
    };
    nlohmann::json merchants = nlohmann::json::array();
    // The URL doubles as the MerID, so each warning can be traced to its case although one run
    // checks them all.
    for (const auto& c : cases) merchants.push_back(merchant(c.url, c.url));
    write("ToolKitConf.json",
          internal::configurationFileText(merchants.dump(), internal::configurationKeyInUse()));
    const auto outcome = conf({"check", path("ToolKitConf.json")});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Dumping the URL as JSON puts it in quotes, as the tool prints a MerID.
        const std::string warning =
            "warning: merchant " + nlohmann::json(c.url).dump() + ": VerifyReqURL is http:// to ";
        EXPECT_EQ(outcome.output.find(warning) != std::string::npos, c.warns) << outcome.output;
    }
    EXPECT_NE(outcome.output.find("card data would cross the network in the clear"), std::string::npos);
    // Every merchant's OtherReqURL is https, so a warning naming that field would be a false one.
    EXPECT_EQ(outcome.output.find("OtherReqURL is http://"), std::string::npos) << outcome.output;
}

TEST(ToolVersionTest, BothToolsTellTheirVersion) {
    const struct {
        const char* program;
        const char* name;
    } cases[] = {{VELTRANE_CONF_COMMAND, "veltrane-conf"}, {VELTRANE_SANDBOX_COMMAND, "veltrane-sandbox"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.program, {"--version"});
        EXPECT_EQ(outcome.status, 0);
        // Compared whole, and run() collects both streams, so one extra line on either would fail
        // this.
        EXPECT_EQ(outcome.output, std::string(c.name) + " " + VELTRANE_VERSION + "\n");
    }
}

// The key from a file of the merchant's, never on the command line; a file others can read refused.
TEST_F(ConfToolTest, TakesTheKeyFromAKeyFileOrTheEnvironment) {
    const std::string hex = "00112233445566778899AABBCCDDEEFF";
    const auto keyFile = write("merchant-key", hex + "\n");
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    const auto readable = write("readable-key", hex + "\n");
    fs::permissions(readable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    const std::string merchants = write("merchants.json", nlohmann::json{merchant("M1")}.dump()).string();
    const std::string out = (dir_ / "ToolKitConf.json").string();
    const std::string command = VELTRANE_CONF_COMMAND;
    const auto fifo = dir_ / "fifo-key";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const auto encrypted = conf({"encrypt", merchants, out, "--key-file", keyFile.string()});
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        {"--key-file",
         {command, "check", out, "--key-file", keyFile.string()},
         0,
         "the key file " + keyFile.string()},
        {"the environment's key file",
         {"/usr/bin/env", "VELTRANE_CONFIGURATION_KEY_FILE=" + keyFile.string(), command, "check", out},
         0,
         "VELTRANE_CONFIGURATION_KEY_FILE=" + keyFile.string()},
        {"the environment's key",
         {"/usr/bin/env", "VELTRANE_CONFIGURATION_KEY=" + hex, command, "check", out},
         0,
         "configuration key: VELTRANE_CONFIGURATION_KEY\n"},
        {"a key file others can read",
         {command, "check", out, "--key-file", readable.string()},
         2,
         "by others"},
        {"another key", {command, "check", out}, 1, "made under another configuration key"},
        {"a key file that is a FIFO",
         {command, "check", out, "--key-file", fifo.string()},
         2,
         fifo.string() + " (--key-file) is a FIFO (named pipe), not a regular file; refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.arguments.front(), {c.arguments.begin() + 1, c.arguments.end()});
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find(hex), std::string::npos) << outcome.output;
    }
}

// A merchant with no key source at all gets the user's key file, made once, the owner's alone.
TEST_F(ConfToolTest, EncryptMakesTheUsersKeyFileOnce) {
    const std::string merchants = write("merchants.json", nlohmann::json{merchant("M1")}.dump()).string();
    // The -u options take away every key variable the tests use, and XDG_CONFIG_HOME too, so that
    // the key's place follows from HOME. HOME lies inside the test's directory, which keeps the
    // real user's key file out of reach.
    const std::vector<std::string> environment = {"-u",
                                                  "XDG_CONFIG_HOME",
                                                  "-u",
                                                  "VELTRANE_CONFIGURATION_KEY",
                                                  "-u",
                                                  "VELTRANE_CONFIGURATION_KEY_FILE",
                                                  "HOME=" + (dir_ / "home").string(),
                                                  VELTRANE_CONF_COMMAND};
    auto arguments = environment;
    arguments.insert(arguments.end(), {"encrypt", merchants, (dir_ / "ToolKitConf.json").string()});
    const auto first = run("/usr/bin/env", arguments);
    ASSERT_EQ(first.status, 0) << first.output;
    const auto keyFile = dir_ / "home" / ".config" / "veltrane" / "configuration-key";
    EXPECT_NE(first.output.find("made a new configuration key (random, AES-128) in " + keyFile.string()),
              std::string::npos)
        << first.output;
    // Masking with perms::all compares the whole mode, so any further bit, for group, others or
    // set-user-ID, fails the test.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string key = readText(keyFile);

    // Starts over from the bare environment, because `arguments` already carries the encrypt
    // command.
    arguments = environment;
    arguments.insert(arguments.end(), {"check", (dir_ / "ToolKitConf.json").string()});
    const auto checked = run("/usr/bin/env", arguments);
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output.find("made a new"), std::string::npos) << checked.output;
    // A key replaced by the second run would leave the file just encrypted unreadable, so the key
    // must be the same to the byte.
    EXPECT_EQ(readText(keyFile), key);
}

// A merchant's own key: random, the owner's alone, never shown, never put over one that exists.
TEST_F(ConfToolTest, NewKeyMakesAKeyFileOnceAndNeverReplacesOne) {
    const auto keyFile = dir_ / "merchant-key";
    const auto made = conf({"new-key", keyFile.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string key = readText(keyFile);
    ASSERT_EQ(key.size(), 33u);  // 32 hex digits and a line end
    EXPECT_EQ(made.output.find(key.substr(0, 32)), std::string::npos) << made.output;
    EXPECT_EQ(conf({"new-key", (dir_ / "another-key").string()}).status, 0);
    EXPECT_NE(readText(dir_ / "another-key"), key);

    // The key it made encrypts and decrypts a configuration.
    const std::string merchants = write("merchants.json", nlohmann::json{merchant("M1")}.dump()).string();
    const auto encrypted =
        conf({"encrypt", merchants, path("ToolKitConf.json"), "--key-file", keyFile.string()});
    EXPECT_EQ(encrypted.status, 0) << encrypted.output;

    const auto again = conf({"new-key", keyFile.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.output.find(keyFile.string() + " exists; refused"), std::string::npos) << again.output;
    EXPECT_EQ(readText(keyFile), key);
}

}  // namespace
}  // namespace veltrane
