// A payment whose process is killed (SIGKILL) mid-exchange, and a new process that recovers it: the
// journal makes the order known, and the recovery settles it at the sandbox gateway.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JournalSupport.h"
#include "veltrane/sandbox/Sandbox.h"

extern char** environ;

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace card = sandbox::card;
namespace status = sandbox::status;

// A process of the journal child, its standard output read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        std::string program = VELTRANE_JOURNAL_CHILD;
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (auto& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        out_ = pipeEnds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line, or none when the process closed its output or `timeout` passed first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[256];
            const ssize_t count = ::read(out_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // Every line up to the end of its output.
    std::vector<std::string> remainingLines() {
        std::vector<std::string> lines;
        while (auto line = readLine(20s)) lines.push_back(std::move(*line));
        return lines;
    }

    void killHard() const { ::kill(pid_, SIGKILL); }

    // The wait status once the process has ended.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

constexpr const char* kNone = "none";

class KillPoints : public ::testing::Test {
protected:
    KillPoints() { sandbox_.writeConfiguration(app_.path()); }
    ~KillPoints() override {
        test::expectCardDataMasked(console_, {std::string(card::kApprove), std::string(card::kSlow)});
    }

    static sandbox::Options options() {
        sandbox::Options o;
        // Past anything a test waits for: the slow card's reply never comes while the payer lives.
        o.slowCardDelay = 60s;
        return o;
    }

    std::vector<std::string> common() const {
        return {"--conf", app_.path().string(), "--journal", journal_.path().string()};
    }

    std::string ledger(const char* merchant, const std::string& orderNo) const {
        const auto order = sandbox_.order(merchant, orderNo);
        return order ? order->status : kNone;
    }

    bool waitForLedger(const char* merchant, const std::string& orderNo) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sandbox_.order(merchant, orderNo)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::ConsoleCapture console_;  // the sandbox's lines
    sandbox::Sandbox sandbox_{options()};
    test::TempDir app_;
    test::TempDir journal_;
};

TEST_F(KillPoints, APaymentKilledMidExchangeIsSettledByTheNextProcess) {
    const struct {
        const char* name;
        const char* path;  // "coordinator", "async" (authAsync) or "page" (the hosted page)
        const char* stop;  // where the payer stops to be killed: none, before-send, after-reply
        std::string_view card;
        const char* e60;
        bool killWhileWaiting;  // killed once the gateway holds the order and is yet to reply
        const char* ledgerAtKill;
        const char* delivered;  // what the payer delivered: empty for nothing
        const char* recovered;  // the recovery's record: empty for none
        const char* ledgerAfter;
    } cases[] = {
        {"coordinator: killed before sending", "coordinator", "before-send", card::kApprove, "", false, kNone,
         "", "G10", kNone},
        {"coordinator: killed while waiting for the reply", "coordinator", "none", card::kApprove,
         "delay:60000", true, "02", "", "07", "09"},
        {"coordinator: killed after the reply, before delivery", "coordinator", "after-reply", card::kApprove,
         "", false, "02", "", "07", "09"},
        {"coordinator: not killed", "coordinator", "none", card::kApprove, "", false, "02", "delivered 00",
         "", "02"},
        {"asynchronous: killed before sending", "async", "before-send", card::kApprove, "", false, kNone, "",
         "G10", kNone},
        {"asynchronous: killed while waiting for the reply", "async", "none", card::kApprove, "delay:60000",
         true, "02", "", "07", "09"},
        {"asynchronous: killed after the reply, before delivery", "async", "after-reply", card::kApprove, "",
         false, "02", "", "07", "09"},
        {"asynchronous: not killed", "async", "none", card::kApprove, "", false, "02", "delivered 00", "",
         "02"},
        {"hosted page: killed before sending", "page", "before-send", card::kApprove, "", false, kNone, "",
         "G10", kNone},
        {"hosted page: killed while waiting for the reply", "page", "none", card::kSlow, "", true, "02", "",
         "07", "09"},
        {"hosted page: killed after the reply, before delivery", "page", "after-reply", card::kApprove, "",
         false, "02", "", "07", "09"},
        {"hosted page: not killed", "page", "none", card::kApprove, "", false, "02", "delivered 00", "",
         "02"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string orderNo = "K-" + std::to_string(++number);
        const char* merchant = std::string_view(c.path) == "page" ? "SANDBOX-TWD" : "SANDBOX-USD";
        std::vector<std::string> arguments = common();
        for (const std::string& extra :
             {std::string("--path"), std::string(c.path), std::string("--stop"), std::string(c.stop),
              std::string("--order"), orderNo, std::string("--card"), std::string(c.card),
              std::string("--e60"), std::string(c.e60)}) {
            arguments.push_back(extra);
        }

        Child payer(arguments);
        ASSERT_TRUE(payer.started());
        const bool killed = std::string_view(c.stop) != "none" || c.killWhileWaiting;
        if (std::string_view(c.stop) != "none") {
            ASSERT_EQ(payer.readLine(20s), "stopped");
        } else if (c.killWhileWaiting) {
            ASSERT_TRUE(waitForLedger(merchant, orderNo));
        }
        if (killed) payer.killHard();
        std::vector<std::string> delivered = payer.remainingLines();
        const int ended = payer.wait();
        if (killed) {
            EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
        } else {
            EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
        }
        EXPECT_EQ(delivered, std::vector<std::string>(*c.delivered ? 1 : 0, c.delivered));
        EXPECT_EQ(ledger(merchant, orderNo), c.ledgerAtKill);

        // What the dead process left: its order, and nothing of its card.
        const auto entries = test::journalEntries(journal_.path());
        ASSERT_EQ(entries.size(), killed ? 1u : 0u);
        if (killed) {
            EXPECT_EQ(entries[0].orderNo, orderNo);
        }
        for (const auto& [name, contents] : test::journalFiles(journal_.path())) {
            EXPECT_EQ(contents.find(c.card), std::string::npos) << name;
        }

        Child recovery([&] {
            auto recoverArguments = common();
            recoverArguments.emplace_back("--recover");
            return recoverArguments;
        }());
        ASSERT_TRUE(recovery.started());
        const std::vector<std::string> recovered = recovery.remainingLines();
        const int recoveryEnded = recovery.wait();
        EXPECT_TRUE(WIFEXITED(recoveryEnded) && WEXITSTATUS(recoveryEnded) == 0) << recoveryEnded;
        if (*c.recovered) {
            EXPECT_EQ(recovered, std::vector<std::string>{"recovered " + orderNo + " " + c.recovered});
        } else {
            EXPECT_TRUE(recovered.empty());
        }
        EXPECT_EQ(ledger(merchant, orderNo), c.ledgerAfter);
        EXPECT_TRUE(test::journalFiles(journal_.path()).empty());
    }
}

}  // namespace
}  // namespace veltrane
