// No payment ends with two outcomes: every payment flow, its process killed (SIGKILL) at each point,
// then recovered by one process or two at once. What the gateway's ledger ends with, and every record
// the app received in both lives, must agree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JournalSupport.h"
#include "configuration/ConfigurationCodec.h"
#include "support/LoopbackServer.h"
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

// One record the app received: from a payment ("delivered RETCODE"), or from recovery ("recovered
// ORDERNO RETCODE ORDERSTATUS APPROVEDBEFORE").
struct Record {
    bool recovered = false;
    std::string orderNo;  // of a recovered record
    std::string retcode;
    std::string orderstatus;
    bool approvedBefore = false;
};

std::optional<Record> parseRecord(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    Record record;
    if (kind == "delivered") {
        words >> record.retcode;
        return record;
    }
    if (kind != "recovered") return std::nullopt;
    std::string approvedBefore;
    record.recovered = true;
    words >> record.orderNo >> record.retcode >> record.orderstatus >> approvedBefore;
    // A recovered record whose order status is empty leaves ORDERSTATUS out.
    if (approvedBefore.empty()) std::swap(approvedBefore, record.orderstatus);
    record.approvedBefore = approvedBefore == "1";
    return record;
}

bool authorizedStatus(std::string_view orderStatus) {
    return orderStatus == status::kAuthorized || orderStatus == status::kCaptured;
}

// What a record tells the app about its order.
enum class Told { approved, notPaid, unknown };

Told told(const Record& record) {
    const bool unknownCode =
        record.retcode.empty() || record.retcode == "TO" || record.retcode == "04" || record.retcode == "05";
    if (unknownCode) return Told::unknown;
    if (!record.recovered) return record.retcode == "00" ? Told::approved : Told::notPaid;
    if (record.retcode == "00" && authorizedStatus(record.orderstatus)) {
        // Still authorized and not reversed: the sale stands only if the app had its approval.
        return record.approvedBefore ? Told::approved : Told::unknown;
    }
    return Told::notPaid;
}

// The invariant, from the records of one order in the order they came and the gateway's ledger:
// the last outcome agrees with the ledger, an authorization the app was not told of has an entry
// left, and an approval the app may have seen is never reversed.
void expectOneOutcome(const std::vector<Record>& records, const std::string& ledger, bool entryLeft) {
    const bool authorized = authorizedStatus(ledger);
    const auto last = records.empty() ? std::optional<Told>() : told(records.back());
    if (last == Told::approved) {
        EXPECT_TRUE(authorized) << "told approved, the gateway has " << ledger;
    }
    if (last == Told::notPaid) {
        EXPECT_FALSE(authorized) << "told not paid, the gateway has " << ledger;
    }
    if (authorized && last != Told::approved) {
        EXPECT_TRUE(entryLeft) << "an authorization nobody knows of";
    }
    const bool toldApproved =
        std::ranges::any_of(records, [](const Record& record) { return told(record) == Told::approved; });
    if (toldApproved) {
        EXPECT_NE(ledger, status::kReversed) << "an approval the app had was reversed";
        EXPECT_EQ(last, Told::approved) << "told approved, then told otherwise";
    }
}

// In front of the sandbox's authorizations, for a payment on the exchange engine, where no app
// transport runs: it stops an authorization at the armed point ("durable": on its way, before the
// gateway; "after-send": answered by the gateway, before the payer has the answer) until released.
class StoppingProxy {
public:
    explicit StoppingProxy(int sandboxPort) : sandboxPort_(sandboxPort) {
        server_.server().Post(kPath, [this](const httplib::Request& request, httplib::Response& response) {
            if (armed("durable")) return stopped(response);
            httplib::Client gateway("127.0.0.1", sandboxPort_);
            gateway.set_read_timeout(30s);
            const auto answer = gateway.Post(kPath, request.body, request.get_header_value("Content-Type"));
            if (armed("after-send")) return stopped(response);
            if (!answer) {
                response.status = 502;
                return;
            }
            response.status = answer->status;
            response.set_content(answer->body, answer->get_header_value("Content-Type"));
        });
    }
    ~StoppingProxy() { release(); }
    StoppingProxy(const StoppingProxy&) = delete;
    StoppingProxy& operator=(const StoppingProxy&) = delete;

    std::string url() const { return server_.url(kPath); }

    void arm(const std::string& point) {
        const std::scoped_lock lock(mutex_);
        point_ = point;
        stopped_ = released_ = false;
    }
    bool awaitStopped(std::chrono::milliseconds atMost) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, atMost, [this] { return stopped_; });
    }
    void release() {
        const std::scoped_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static constexpr const char* kPath = "/verify";

    bool armed(std::string_view point) {
        const std::scoped_lock lock(mutex_);
        return point_ == point;
    }
    void stopped(httplib::Response& response) {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return released_; });
        response.status = 503;
    }

    const int sandboxPort_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string point_;
    bool stopped_ = false;
    bool released_ = false;
    test::LoopbackServer server_;  // last: its handlers stop before the state goes
};

class Outcomes : public ::testing::Test {
protected:
    Outcomes() {
        sandbox_.writeConfiguration(app_.path());
        // The same merchants, their authorizations through the proxy.
        std::string merchants = sandbox_.merchantsJson();
        const std::string& verify = sandbox_.verifyReqURL();
        for (auto at = merchants.find(verify); at != std::string::npos; at = merchants.find(verify, at))
            merchants.replace(at, verify.size(), proxy_.url());
        proxiedApp_.write("ToolKitConf.json",
                          internal::configurationFileText(merchants, internal::configurationKeyInUse()));
    }
    ~Outcomes() override {
        test::expectCardDataMasked(console_, {std::string(card::kApprove), std::string(card::kDecline),
                                              std::string(card::kChallenge)});
    }

    std::vector<std::string> common(bool proxied = false) const {
        return {"--conf", (proxied ? proxiedApp_ : app_).path().string(), "--journal",
                journal_.path().string()};
    }

    std::string ledger(const char* merchant, const std::string& orderNo) const {
        const auto order = sandbox_.order(merchant, orderNo);
        return order ? order->status : "none";
    }

    // Recovers the journal with `processes` processes at once; their records.
    std::vector<std::string> recover(int processes) {
        std::vector<std::unique_ptr<Child>> recoverers;
        auto arguments = common();
        arguments.emplace_back("--recover");
        for (int i = 0; i < processes; ++i) recoverers.push_back(std::make_unique<Child>(arguments));
        std::vector<std::string> lines;
        for (auto& recoverer : recoverers) {
            EXPECT_TRUE(recoverer->started());
            for (auto& line : recoverer->remainingLines()) lines.push_back(std::move(line));
            const int ended = recoverer->wait();
            EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
        }
        return lines;
    }

    bool entriesLeft() const { return !test::noEntryLeft(journal_.path()); }

    test::ConsoleCapture console_;  // the sandbox's lines
    sandbox::Sandbox sandbox_;
    test::TempDir app_;
    test::TempDir journal_;
    StoppingProxy proxy_{sandbox_.port()};
    test::TempDir proxiedApp_;  // the app's configuration with the proxy
};

TEST_F(Outcomes, NoPaymentEndsWithTwoOutcomesWhereverItsProcessDies) {
    // before-send: while the entry is being written (on the exchange engine: before it, as the
    // client is made first); durable: once it is, before the request leaves.
    const std::vector<std::string> everyStop = {"before-send", "durable",      "after-send",
                                                "in-delegate", "after-settle", "none"};
    const struct {
        const char* name;
        const char* flow;
        int attempts;  // authorizations sent; the stops are at the last one
        int records;   // records the flow delivers; in-delegate stops at the last one
    } flows[] = {
        {"hosted page approved", "page", 1, 1},
        {"challenge approved", "challenge", 1, 1},
        {"challenge abandoned", "abandon", 1, 0},
        {"declined", "declined", 1, 1},
        {"token payment", "token", 1, 1},
        {"wallet payment", "wallet", 1, 1},
        {"asynchronous payment", "async", 1, 1},
        {"cancelled asynchronous payment", "cancelled", 1, 1},
        {"the same order retried after a decline", "retry-decline", 2, 2},
        {"the same order retried after an abandoned challenge", "retry-abandon", 2, 1},
        {"a second message from the challenged page is no second attempt", "two-in-one", 1, 0},
    };
    int number = 0;
    for (const auto& flow : flows) {
        const bool hosted =
            std::string_view(flow.flow) != "declined" && std::string_view(flow.flow) != "token" &&
            std::string_view(flow.flow) != "wallet" && std::string_view(flow.flow) != "async" &&
            std::string_view(flow.flow) != "cancelled";
        const char* merchant = hosted ? "SANDBOX-TWD" : "SANDBOX-USD";
        for (const auto& stop : everyStop) {
            if (stop == "in-delegate" && flow.records == 0) continue;
            for (const int recoverers : {1, 2}) {
                const std::string orderNo = "O-" + std::to_string(++number);
                SCOPED_TRACE(std::string(flow.name) + ", stopped " + stop + ", recovered by " +
                             std::to_string(recoverers) + " (order " + orderNo + ")");
                const int attempt = stop == "in-delegate" ? flow.records : flow.attempts;
                // The asynchronous payments wait on the exchange engine: their exchange is stopped
                // at the proxy.
                const bool onTheEngine =
                    std::string_view(flow.flow) == "async" || std::string_view(flow.flow) == "cancelled";
                const bool atTheProxy = onTheEngine && (stop == "durable" || stop == "after-send");
                proxy_.arm(atTheProxy ? stop : "none");
                std::vector<std::string> arguments = common(onTheEngine);
                for (const std::string& extra :
                     {std::string("--flow"), std::string(flow.flow), std::string("--stop"), stop,
                      std::string("--attempt"), std::to_string(attempt), std::string("--order"), orderNo,
                      std::string("--sandbox"), "http://127.0.0.1:" + std::to_string(sandbox_.port())}) {
                    arguments.push_back(extra);
                }

                Child payer(arguments);
                ASSERT_TRUE(payer.started());
                std::vector<std::string> lines;
                if (atTheProxy) {
                    EXPECT_TRUE(proxy_.awaitStopped(30s)) << "the authorization reached the proxy";
                    payer.killHard();
                    proxy_.release();
                } else if (stop != "none") {
                    while (auto line = payer.readLine(30s)) {
                        if (*line == "stopped") break;
                        lines.push_back(std::move(*line));
                    }
                    payer.killHard();
                }
                for (auto& line : payer.remainingLines()) lines.push_back(std::move(line));
                const int ended = payer.wait();
                if (stop != "none") {
                    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
                } else {
                    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
                }
                for (const auto& [name, contents] : test::journalFiles(journal_.path())) {
                    for (const auto cardNumber : {card::kApprove, card::kDecline, card::kChallenge}) {
                        EXPECT_EQ(contents.find(cardNumber), std::string::npos) << name;
                    }
                }
                if (stop == "durable") {
                    EXPECT_TRUE(entriesLeft()) << "a durable entry, nothing sent yet: recovery's to settle";
                    if (flow.attempts == 1) {
                        EXPECT_EQ(ledger(merchant, orderNo), "none") << "nothing was sent";
                    }
                }

                for (auto& line : recover(recoverers)) lines.push_back(std::move(line));
                // Two at once may each leave an entry to the other: the next recovery finishes it.
                for (auto& line : recover(1)) lines.push_back(std::move(line));

                std::vector<Record> records;
                for (const auto& line : lines) {
                    const auto record = parseRecord(line);
                    EXPECT_TRUE(record) << line;
                    // A settling undone by the crash may bring back an earlier order's attempt: its
                    // own to settle.
                    if (record && (!record->recovered || record->orderNo == orderNo))
                        records.push_back(*record);
                }
                const std::string ledgerAfter = ledger(merchant, orderNo);
                expectOneOutcome(records, ledgerAfter, entriesLeft());
                EXPECT_FALSE(entriesLeft()) << "the gateway could be asked: every entry is settled";
                if (HasFailure()) {
                    for (const auto& line : lines)
                        ADD_FAILURE() << "  " << line << " (ledger " << ledgerAfter << ")";
                    return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace veltrane
