// veltrane-sandbox as a user runs it: help, addresses, the configuration file, Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "SandboxClient.h"
#include "support/TestSupport.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace veltrane {
namespace {

// A child process with its standard output on a pipe.
class Command {
public:
    explicit Command(std::vector<std::string> arguments) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        // The child performs these actions in the order added: the pipe's write end becomes its
        // standard output, then it closes the read end, which only the parent uses.
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<char*> argv;
        // The program's path must be inserted before the pointers are taken, since inserting can
        // move the strings that argv points into.
        arguments.insert(arguments.begin(), VELTRANE_SANDBOX_COMMAND);
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. While it stayed open, reading would
        // never reach the end of the output and rest() would hang after the child had exited.
        close(pipeFds[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
        output_ = fdopen(pipeFds[0], "r");
    }
    ~Command() {
        // The pid is -1 once wait() has reaped the child. The guard matters because kill with -1
        // signals every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) fclose(output_);
    }

    // The next line of output without its newline; none at the end.
    std::optional<std::string> line() {
        char buffer[4096];
        // Takes at most 4095 characters, so a longer line would come back in several pieces. The
        // call blocks until the child writes a line or closes its output.
        if (fgets(buffer, sizeof buffer, output_) == nullptr) return std::nullopt;
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Returns only when the child's output has ended, so a command that keeps serving must be
    // signalled first.
    std::string rest() {
        std::string text;
        while (auto next = line()) text += *next + "\n";
        return text;
    }
    // Call it only before wait(), which resets the pid to -1.
    void signal(int number) { kill(pid_, number); }
    // The exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

struct StartUp {
    std::string output;     // up to its ready line
    std::string verifyURL;  // from its ready line
    std::string otherURL;
};
// Read up to the line that says it serves: "ready VerifyReqURL=... OtherReqURL=...".
StartUp startUp(Command& command) {
    StartUp started;
    while (auto line = command.line()) {
        started.output += *line + "\n";
        constexpr std::string_view kReady = "ready VerifyReqURL=";
        if (line->rfind(kReady, 0) != 0) continue;
        const auto other = line->find(" OtherReqURL=");
        if (other == std::string::npos) break;
        started.verifyURL = line->substr(kReady.size(), other - kReady.size());
        started.otherURL = line->substr(other + 13);
        break;
    }
    return started;
}

TEST(SandboxCommand, HelpSaysHowToUseIt) {
    Command command({"--help"});
    const std::string help = command.rest();
    EXPECT_EQ(command.wait(), 0);
    for (const auto* text : {"--conf-dir", "--port", "--host", "Ctrl-C", "ToolKitConf.json",
                             "4562100000000026", "delay:<ms>", "revfail"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << " in\n" << help;
    }
}

TEST(SandboxCommand, ServesWritesTheConfigurationAndStopsOnCtrlC) {
    test::TempDir directory;
    Command command({"--conf-dir", (directory.path() / "conf").string()});
    const auto [output, verifyURL, otherURL] = startUp(command);
    ASSERT_EQ(verifyURL.rfind("http://127.0.0.1:", 0), 0u) << output;
    EXPECT_NE(output.find("VerifyReqURL " + verifyURL + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("OtherReqURL  " + otherURL + "\n"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "conf" / "ToolKitConf.json")) << output;

    httplib::Client client(verifyURL.substr(0, verifyURL.rfind('/')));
    const auto reply = client.Post("/verify", "T03=SANDBOX-TWD", "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::replyItems(reply->body)["retCode"], "G03");

    command.signal(SIGINT);
    EXPECT_NE(command.rest().find("stopped"), std::string::npos);
    EXPECT_EQ(command.wait(), 0);
}

TEST(SandboxCommand, ServesTheStoreIdsOfAMerchantFile) {
    test::TempDir directory;
    const auto merchants = directory.write(
        "merchants.json", R"([{"MerID": "MY-STORE", "Currency": "USD", "VerifyReqURL": "https://gw.test/v",
        "OtherReqURL": "https://gw.test/o", "TrxToken": true, "IsAE": 0, "CVC2": true}])");
    Command command({"--merchants", merchants.string(), "--conf-dir", (directory.path() / "conf").string()});
    const auto [output, verifyURL, otherURL] = startUp(command);
    EXPECT_NE(output.find("store MY-STORE (USD)"), std::string::npos) << output;
    EXPECT_EQ(output.find("SANDBOX-TWD"), std::string::npos) << output;
    // The store is served: its payment approves; the sandbox's own stores are not there.
    httplib::Client client(verifyURL.substr(0, verifyURL.rfind('/')));
    for (const auto& [store, code] : {std::pair{"MY-STORE", "00"}, std::pair{"SANDBOX-TWD", "G07"}}) {
        SCOPED_TRACE(store);
        const auto message =
            test::signedMessage(test::authorization(store, "ORDER-1", sandbox::card::kApprove));
        const auto reply = client.Post("/verify", message, "application/x-www-form-urlencoded");
        ASSERT_TRUE(reply);
        EXPECT_EQ(test::replyItems(reply->body)["retCode"], code);
    }
    // The written configuration names the merchant's store with this sandbox's addresses.
    const auto written = sandbox::readMerchants(directory.path() / "conf" / "ToolKitConf.json");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].merchantId, "MY-STORE");
    EXPECT_TRUE(written[0].trxToken);
    EXPECT_FALSE(written[0].isAE);
}

TEST(SandboxMerchants, AFileThatNamesNoUsableStoreIsAClearError) {
    test::TempDir directory;
    // Each text is paired with a fragment its error message must contain, so the wording around
    // the fragment may change. Where a field is missing or has a bad value, the fragment is the
    // field's quoted name.
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"[]", "has no merchant"},
        {"{}", "neither a merchant array nor a ToolKitConf.json"},
        {"[{\"MerID\": \"S\", \"Currency\": \"USD\", \"TrxToken\": true, \"IsAE\": true}]", "\"CVC2\""},
        {"[{\"Currency\": \"USD\"}]", "\"MerID\""},
        {"[{\"MerID\": \"S\", \"Currency\": \"USD\", \"TrxToken\": 2, \"IsAE\": true, \"CVC2\": true}]",
         "\"TrxToken\""},
        {"[{\"MerID\": \"S\", \"Currency\": \"USD\", \"TrxToken\": 1, \"IsAE\": true, \"CVC2\": true},"
         " {\"MerID\": \"S\", \"Currency\": \"TWD\", \"TrxToken\": 1, \"IsAE\": true, \"CVC2\": true}]",
         "twice"},
        {"{\"Payload\": \"bm90IGVuY3J5cHRlZA==\"}", "decryption failed"},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "too deep"},
        {"not json", "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case writes to the same file name, so each one replaces the text of the case
        // before.
        const auto file = directory.write("merchants.json", c.text);
        try {
            (void)sandbox::readMerchants(file);
            // Reached only when reading succeeds. Without it, a file accepted by mistake would
            // pass the test silently.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

TEST(SandboxCommand, BusyPortIsAClearError) {
    // Holds its port for the whole test. It is declared before the command, so it is also
    // destroyed after it, and the port stays taken as long as the child lives.
    sandbox::Sandbox running;
    Command command({"--port", std::to_string(running.port())});
    command.rest();
    EXPECT_EQ(command.wait(), 1);
}

}  // namespace
}  // namespace veltrane
