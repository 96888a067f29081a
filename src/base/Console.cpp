#include "veltrane/console.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ConsoleThread.h"
#include "base/KeyValue.h"
#include "base/Slot.h"

namespace veltrane::console {
namespace {

constexpr std::string_view kLevelVariable = "VELTRANE_CONSOLE";

// Empty while the default (stderr) is in place.
constinit internal::Slot<Sink> installedSink;

// One write(2) per line, so that lines of other processes sharing stderr never cut into it.
void writeToStandardError(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to print: a diagnostic is not worth failing for
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The length of the longest prefix of `text` of at most `limit` bytes that ends at a character
// boundary.
std::size_t boundaryAtOrBefore(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    const auto isContinuation = [&](std::size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    for (int i = 0; i < 3 && cut > 0 && isContinuation(cut); ++i) --cut;
    return cut;
}

// The line to the sink. Under the slot's lock: one line at a time reaches the sink, whole.
void toSink(std::string_view line) {
    installedSink.with([line](const Sink& sink) {
        if (sink) {
            sink(line);
        } else {
            writeToStandardError(line);
        }
    });
}

thread_local bool linesOffThisThread = false;
thread_local bool onConsoleThread = false;

// The lines of threads that must not wait for the sink, delivered in their order by a thread of
// their own, started with the first. Never destroyed: a line may come while the process exits.
class LineQueue {
public:
    static LineQueue& shared() {
        static auto* const queue = new LineQueue;
        return *queue;
    }

    void push(std::string_view line) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            if (!started_ && !start()) {
                toSink(line);  // no thread to be had: printed here after all
                return;
            }
            ++queued_;
            undelivered_.fetch_add(1, std::memory_order_relaxed);
            if (ends_.size() < kMaxQueuedLines) {
                // One text for all the lines queued: a line costs no allocation of its own.
                text_.append(line);
                ends_.push_back(text_.size());
            } else {
                ++dropped_;  // a sink that cannot keep up loses lines, never an exchange's time
            }
            // The console thread waits only once it has taken everything.
            wake = std::exchange(waiting_, false);
        }
        if (wake) ready_.notify_one();
    }

    // Whether lines are queued that have not reached the sink yet: a line printed now must go
    // behind them, so that what one operation prints on several threads stays in its order.
    [[nodiscard]] bool hasBacklog() const { return undelivered_.load(std::memory_order_acquire) > 0; }

    // Until every line queued before the call has reached the sink.
    void waitUntilDelivered() {
        if (onConsoleThread) return;
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        delivered_.wait(lock, [&] { return deliveredCount_ >= target; });
    }

private:
    static constexpr std::size_t kMaxQueuedLines = 10000;
    static constexpr std::chrono::microseconds kGathering{500};

    bool start() {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (...) {  // NOLINT(bugprone-empty-catch): no thread; the caller prints the line itself
        }
        return started_;
    }

    [[noreturn]] void run() {
        pthread_setname_np(pthread_self(), "veltrane-console");
        onConsoleThread = true;
        std::string text;
        std::vector<std::size_t> ends;
        std::unique_lock lock(mutex_);
        for (;;) {
            waiting_ = ends_.empty() && dropped_ == 0;
            if (waiting_) {
                ready_.wait(lock, [&] { return !waiting_; });
                // Woken by a line: the lines that follow it close behind go with it, one wake-up
                // for them all rather than one for each.
                lock.unlock();
                std::this_thread::sleep_for(kGathering);
                lock.lock();
            }
            // The buffers trade places, so that both keep their capacity.
            text.swap(text_);
            ends.swap(ends_);
            text_.clear();
            ends_.clear();
            const std::uint64_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            std::size_t start = 0;
            for (const std::size_t end : ends) {
                toSink(std::string_view(text).substr(start, end - start));
                start = end;
            }
            if (dropped > 0) {
                toSink("[" + std::to_string(dropped) + " console lines not shown: the sink fell behind]");
            }
            lock.lock();
            deliveredCount_ += ends.size() + dropped;
            undelivered_.fetch_sub(ends.size() + dropped, std::memory_order_release);
            delivered_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable delivered_;
    std::string text_;
    std::vector<std::size_t> ends_;
    std::uint64_t queued_ = 0;
    std::uint64_t deliveredCount_ = 0;
    std::uint64_t dropped_ = 0;
    std::atomic<std::uint64_t> undelivered_{0};
    bool started_ = false;
    bool waiting_ = false;
};

// Hands `line` to the sink, cut to kMaxLineBytes; `omitted` bytes were already left out by the
// caller.
void deliver(std::string_view line, std::size_t omitted = 0) {
    std::string cut;
    if (line.size() > kMaxLineBytes || omitted > 0) {
        const std::size_t kept = boundaryAtOrBefore(line, kMaxLineBytes);
        cut.append(line.substr(0, kept))
            .append(" [")
            .append(std::to_string(omitted + line.size() - kept))
            .append(" more bytes not shown]");
        line = cut;
    }
    if (LineQueue& queue = LineQueue::shared(); linesOffThisThread || queue.hasBacklog()) {
        queue.push(line);
    } else {
        toSink(line);
    }
}

std::optional<Level> levelNamed(std::string_view name) {
    if (name == "off") return Level::off;
    if (name == "warn") return Level::warn;
    if (name == "info") return Level::info;
    if (name == "debug") return Level::debug;
    return std::nullopt;
}

Level levelFromEnvironment() {
    const char* value = std::getenv(kLevelVariable.data());
    if (value == nullptr || *value == '\0') return Level::info;
    if (const auto named = levelNamed(value)) return *named;
    deliver(std::string(kLevelVariable) + "=" + value +
            " is not off, warn, info or debug; the console prints at info");
    return Level::info;
}

std::atomic<Level>& currentLevel() {
    static std::atomic<Level> level{levelFromEnvironment()};
    return level;
}

// This thread's line being made, empty: one buffer reused, so that a line costs no allocation. A
// sink never prints (its slot is locked), so one line at a time is made on a thread.
std::string& emptyLine() {
    thread_local std::string line;
    line.clear();
    return line;
}

// Copies no more of outside text than a line can show.
void printAt(Level lineLevel, std::string_view line) {
    if (!enabled(lineLevel)) return;
    const std::size_t shown = boundaryAtOrBefore(line, kMaxLineBytes);
    deliver(line.substr(0, shown), line.size() - shown);
}

void printAt(Level lineLevel, std::string_view label, std::string_view value) {
    if (!enabled(lineLevel)) return;
    const std::size_t shown = boundaryAtOrBefore(value, kMaxLineBytes);
    std::string& line = emptyLine();
    line.append(label).append(" ").append(value.substr(0, shown));
    deliver(line, value.size() - shown);
}

}  // namespace

Level setLevel(Level level) {
    return currentLevel().exchange(level);
}

Level level() {
    return currentLevel().load();
}

namespace {

// How much a level prints: a line is printed at its own level and every louder one.
constexpr int loudness(Level level) {
    switch (level) {
        case Level::off:
            return 0;
        case Level::warn:
            return 1;
        case Level::info:
            return 2;
        case Level::debug:
            return 3;
    }
    return 0;
}

}  // namespace

bool enabled(Level lineLevel) {
    return lineLevel != Level::off && loudness(lineLevel) <= loudness(level());
}

Sink setSink(Sink sink) {
    // The lines printed before go to the sink they were printed under.
    internal::waitForConsoleLines();
    return installedSink.exchange(std::move(sink));
}

void print(std::string_view line) {
    printAt(Level::info, line);
}

void print(std::string_view label, std::string_view value) {
    printAt(Level::info, label, value);
}

void debug(std::string_view line) {
    printAt(Level::debug, line);
}

void debug(std::string_view label, std::string_view value) {
    printAt(Level::debug, label, value);
}

void warn(std::string_view line) {
    printAt(Level::warn, line);
}

void warn(std::string_view label, std::string_view value) {
    printAt(Level::warn, label, value);
}

namespace {

// Where the secret value of `item` starts ("KEY=" at its start or right after a "?"), or npos.
std::size_t secretValueStart(std::string_view item, std::span<const std::string_view> keys) {
    const auto keyAt = [&](std::size_t at) -> std::size_t {
        const std::string_view rest = item.substr(at);
        for (const std::string_view key : keys) {
            // The "=" first: a cheap test that rules out almost every key.
            if (rest.size() > key.size() && rest[key.size()] == '=' && rest.starts_with(key)) {
                return at + key.size() + 1;
            }
        }
        return std::string_view::npos;
    };
    if (const std::size_t start = keyAt(0); start != std::string_view::npos) return start;
    // After a query's "?" or a fragment's "#": a page's address may carry a secret in either. One
    // pass over the item: find_first_of searches its set anew for every byte.
    for (std::size_t mark = 0; mark < item.size(); ++mark) {
        if (item[mark] != '?' && item[mark] != '#') continue;
        if (const std::size_t start = keyAt(mark + 1); start != std::string_view::npos) return start;
    }
    return std::string_view::npos;
}

// Appends `text` to `out` with the values of `keys` masked: the text between masked values is
// copied as it stands, in one piece.
void appendMasked(std::string& out, std::string_view text, std::span<const std::string_view> keys) {
    std::size_t copied = 0;  // text[0, copied) is in `out`
    internal::forEachItem(text, [&](std::string_view item) {
        const std::size_t valueStart = secretValueStart(item, keys);
        if (valueStart >= item.size()) return;
        const auto itemStart = static_cast<std::size_t>(item.data() - text.data());
        out.append(text.substr(copied, itemStart + valueStart - copied)).append(kMask);
        copied = itemStart + item.size();
    });
    out.append(text.substr(copied));
}

}  // namespace

std::string maskValues(std::string_view text, std::span<const std::string_view> keys) {
    std::string masked;
    masked.reserve(text.size());
    appendMasked(masked, text, keys);
    return masked;
}

void printMasked(Level lineLevel, std::string_view label, std::string_view text,
                 std::span<const std::string_view> keys) {
    if (!enabled(lineLevel)) return;
    // Cutting first is safe: a value is only ever shown after its whole key and "=".
    const std::size_t shown = boundaryAtOrBefore(text, kMaxLineBytes);
    std::string& line = emptyLine();
    line.append(label).append(" ");
    appendMasked(line, text.substr(0, shown), keys);
    deliver(line, text.size() - shown);
}

}  // namespace veltrane::console

namespace veltrane::internal {

void printConsoleOffThisThread() {
    console::linesOffThisThread = true;
}

void waitForConsoleLines() {
    console::LineQueue::shared().waitUntilDelivered();
}

}  // namespace veltrane::internal
