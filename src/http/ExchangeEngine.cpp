#include "http/ExchangeEngine.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ConsoleThread.h"
#include "http/CurlExchange.h"

namespace veltrane::internal {
namespace {

using Clock = std::chrono::steady_clock;
using http::Failure;
using http::Result;

// How long the I/O thread waits with nothing in flight; a new exchange wakes it at once.
constexpr int kIdleWaitMs = 1000;
// Idle easy handles kept for later exchanges, of each kind; more are freed.
constexpr std::size_t kKeptHandles = 64;

struct Transfer {
    EngineExchange request;
    EngineCompletion completion;
    std::optional<CurlExchange> exchange;
    CURL* handle = nullptr;
    std::size_t activeIndex = 0;  // where it is in Engine::active_ while in the multi handle
};

class Engine {
public:
    Engine() : multi_(curl_multi_init()) {
        plainHandles_.reserve(kKeptHandles);  // keeping a handle never allocates
        secureHandles_.reserve(kKeptHandles);
        thread_ = std::thread([this] { run(); });
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            queued_.push_back(std::move(transfer));
            // One wake-up for all that is queued before the I/O thread takes the queue: it takes
            // them together.
            wake = !wakeUpSent_;
            wakeUpSent_ = true;
        }
        if (wake) curl_multi_wakeup(multi_);
    }

private:
    [[noreturn]] void run() {
        pthread_setname_np(pthread_self(), "veltrane-io");
        // An app's slow console sink must not hold up the exchanges in flight.
        printConsoleOffThisThread();
        for (;;) {
            startQueued();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int pending = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* handle = message->easy_handle;
                const CURLcode code = message->data.result;
                Transfer& transfer = transferOf(handle);
                Result result;
                try {
                    result = transfer.exchange->finish(handle, code);
                } catch (...) {
                    result = outOfMemory();
                }
                end(transfer, std::move(result));
            }
            const auto now = Clock::now();
            if (now >= nextSweep_) {
                nextSweep_ = now + kEngineLongestWait;
                try {
                    sweep();
                } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; looked at again next time
                }
            }
            const int waitMs = active_.empty() ? kIdleWaitMs : untilSweep(now);
            // Without a multi handle, nothing waits on sockets: the queue is looked at as often.
            if (curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr) != CURLM_OK)
                std::this_thread::sleep_for(kEngineLongestWait);
        }
    }

    // At most kEngineLongestWait, however often sockets end the wait.
    [[nodiscard]] int untilSweep(Clock::time_point now) const {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep_ - now);
        return static_cast<int>(std::clamp(wait, std::chrono::milliseconds{0}, kEngineLongestWait).count());
    }

    // Every pass of the loop looks: the two queues trade places, so that neither allocates again.
    void startQueued() {
        {
            const std::lock_guard lock(mutex_);
            starting_.swap(queued_);
            wakeUpSent_ = false;
        }
        for (auto& transfer : starting_) {
            try {
                start(transfer);
            } catch (...) {  // out of memory: this exchange fails, the thread goes on for the others
                if (transfer) fail(*transfer);
            }
        }
        starting_.clear();
    }

    // Takes `owned` into the multi handle, or completes it with why not.
    void start(std::unique_ptr<Transfer>& owned) {
        Transfer& transfer = *owned;
        const EngineExchange& request = transfer.request;
        if (request.cancellation && request.cancellation->isCancelled()) {
            return complete(transfer, cancelledExchange("before it was sent"));
        }
        CurlExchange& exchange = transfer.exchange.emplace(std::move(transfer.request.url),
                                                           std::move(transfer.request.body), nullptr);
        transfer.handle = multi_ != nullptr ? takeHandle(exchange.startsAtHttps()) : nullptr;
        if (transfer.handle == nullptr) {
            return complete(transfer, failedExchange(Failure::Other, CURLE_OUT_OF_MEMORY,
                                                     "cannot create an HTTP handle"));
        }
        if (Result refused = exchange.configure(transfer.handle, *CurlAccess::trust(*request.transport),
                                                request.transport->timeouts(), request.contentType);
            refused.failure != Failure::None) {
            return done(transfer, std::move(refused));
        }
        // Among the active before it runs, so that it is always found when libcurl ends it.
        curl_easy_setopt(transfer.handle, CURLOPT_PRIVATE, &transfer);
        transfer.activeIndex = active_.size();
        active_.push_back(std::move(owned));
        if (const CURLMcode code = curl_multi_add_handle(multi_, transfer.handle); code != CURLM_OK) {
            owned = takeActive(transfer);
            done(transfer, failedExchange(Failure::Other, CURLE_FAILED_INIT, curl_multi_strerror(code)));
        }
    }

    static Transfer& transferOf(CURL* handle) {
        char* transfer = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &transfer);
        return *reinterpret_cast<Transfer*>(transfer);  // NOLINT: what start() set
    }

    // Out of active_, in constant time: the last one takes its place.
    std::unique_ptr<Transfer> takeActive(Transfer& transfer) {
        const std::size_t index = transfer.activeIndex;
        std::unique_ptr<Transfer> taken = std::move(active_[index]);
        if (index + 1 != active_.size()) {
            active_[index] = std::move(active_.back());
            active_[index]->activeIndex = index;
        }
        active_.pop_back();
        return taken;
    }

    // Cancelled exchanges and those without data for their idle timeout end here, looked for once
    // every kEngineLongestWait rather than on every event; libcurl ends the others.
    void sweep() {
        ended_.clear();
        for (const auto& transfer : active_) {
            const auto& cancellation = transfer->request.cancellation;
            const auto idle = transfer->request.transport->timeouts().idle;
            if (cancellation && cancellation->isCancelled()) {
                ended_.emplace_back(transfer.get(), cancelledExchange("while waiting for the reply"));
            } else if (transfer->exchange->idleFor(idle)) {
                ended_.emplace_back(transfer.get(), CurlExchange::idleFailure(idle));
            }
        }
        for (auto& [transfer, result] : ended_) end(*transfer, std::move(result));
        ended_.clear();
    }

    // Ends a transfer in the multi handle.
    void end(Transfer& ending, Result result) {
        const std::unique_ptr<Transfer> transfer = takeActive(ending);
        curl_multi_remove_handle(multi_, transfer->handle);
        done(*transfer, std::move(result));
    }

    // Ends a transfer whose handle is out of the multi handle: the handle is kept, then it completes.
    void done(Transfer& transfer, Result result) {
        keepHandle(transfer.handle, transfer.exchange->startsAtHttps());
        transfer.handle = nullptr;
        complete(transfer, std::move(result));
    }

    void fail(Transfer& transfer) noexcept {
        try {
            if (transfer.handle != nullptr && transfer.exchange) {
                keepHandle(transfer.handle, transfer.exchange->startsAtHttps());
                transfer.handle = nullptr;
            }
            complete(transfer, outOfMemory());
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report it with
        }
    }

    // Made without allocating.
    static Result outOfMemory() noexcept {
        Result result;
        result.failure = Failure::Other;
        result.errorCode = CURLE_OUT_OF_MEMORY;
        return result;
    }

    static void complete(Transfer& transfer, Result result) {
        try {
            transfer.completion(std::move(result));
        } catch (...) {  // NOLINT(bugprone-empty-catch): the I/O thread must go on for the others
        }
    }

    // Exchanges that start at https run on handles of their own (CurlExchange::startsAtHttps).
    CURL* takeHandle(bool secure) {
        auto& kept = secure ? secureHandles_ : plainHandles_;
        if (kept.empty()) return newExchangeHandle(secure);
        CURL* handle = kept.back();
        kept.pop_back();
        return handle;
    }

    void keepHandle(CURL* handle, bool secure) {
        // Off the share before the share may go with its trust.
        curl_easy_setopt(handle, CURLOPT_SHARE, nullptr);
        auto& kept = secure ? secureHandles_ : plainHandles_;
        if (kept.size() < kKeptHandles) {
            kept.push_back(handle);
        } else {
            curl_easy_cleanup(handle);
        }
    }

    CURLM* const multi_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> queued_;
    bool wakeUpSent_ = false;
    // The I/O thread's alone.
    std::vector<std::unique_ptr<Transfer>> starting_;
    std::vector<std::unique_ptr<Transfer>> active_;
    std::vector<std::pair<Transfer*, Result>> ended_;
    Clock::time_point nextSweep_{};
    std::vector<CURL*> plainHandles_;
    std::vector<CURL*> secureHandles_;
    std::thread thread_;
};

// How many I/O threads drive the exchanges in flight, each a multi handle of its own. On loopback
// most of an exchange's time is the kernel's work for its connection, which one thread alone cannot
// spread over the cores; more threads than the cores the process may run on only switch more.
std::size_t chosenIoThreads() {
    if (const char* set = std::getenv("VELTRANE_IO_THREADS"); set != nullptr && *set != '\0') {
        const long wanted = std::strtol(set, nullptr, 10);
        if (wanted >= 1 && wanted <= 64) return static_cast<std::size_t>(wanted);
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 1, kDefaultIoThreads);
}

struct Engines {
    std::size_t count;
    Engine* engines;
};

const Engines& engines() {
    // Never destroyed, as the worker pool: exiting the process waits for no gateway.
    static const Engines made = [] {
        initialiseCurlOnce();
        const std::size_t count = chosenIoThreads();
        return Engines{count, new Engine[count]};
    }();
    return made;
}

// Exchanges go to the I/O threads in turn.
Engine& engine() {
    static std::atomic<std::size_t> next{0};
    const Engines& all = engines();
    return all.engines[next.fetch_add(1, std::memory_order_relaxed) % all.count];
}

}  // namespace

int engineIoThreads() {
    return static_cast<int>(engines().count);
}

void startEngineExchange(EngineExchange exchange, EngineCompletion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(exchange);
    transfer->completion = std::move(completion);
    engine().submit(std::move(transfer));
}

}  // namespace veltrane::internal
