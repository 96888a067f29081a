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
//
// Each printing thread queues into a lane of its own, under a lock it shares with the console thread
// only, so the printing threads do not contend; a ticket from one counter orders the lines of all the
// lanes, and the console thread delivers them by ticket, as they were printed.
class LineQueue {
public:
    static LineQueue& shared() {
        static auto* const queue = new LineQueue;
        return *queue;
    }

    void push(std::string_view line) {
        if (!started()) {
            toSink(line);  // no thread to be had: printed here after all
            return;
        }
        Lane& lane = laneOfThisThread();
        {
            const std::lock_guard lock(lane.mutex);
            const std::uint64_t ticket = nextTicket_.fetch_add(1);
            // A sink that cannot keep up loses lines, never an exchange's time.
            const std::uint64_t taken = takenUpTo_.load(std::memory_order_relaxed);
            const bool kept = ticket < taken || ticket - taken < kMaxQueuedLines;
            // One text for a lane's lines: a line costs no allocation of its own.
            if (kept) lane.text.append(line);
            lane.lines.push_back({ticket, lane.text.size(), kept});
        }
        // The console thread says it waits before it looks at the ticket counter a last time: one of
        // the two sees the other.
        if (consoleWaiting_.load()) {
            { const std::lock_guard lock(wakeMutex_); }
            ready_.notify_one();
        }
    }

    // Whether lines are queued that have not reached the sink yet: a line printed now must go
    // behind them, so that what one operation prints on several threads stays in its order.
    [[nodiscard]] bool hasBacklog() const {
        return nextTicket_.load(std::memory_order_acquire) !=
               deliveredTickets_.load(std::memory_order_acquire);
    }

    // Until every line queued before the call has reached the sink.
    void waitUntilDelivered() {
        if (onConsoleThread) return;
        const std::uint64_t target = nextTicket_.load();
        std::unique_lock lock(deliveredMutex_);
        delivered_.wait(lock, [&] { return deliveredTickets_.load(std::memory_order_acquire) >= target; });
    }

private:
    static constexpr std::size_t kMaxQueuedLines = 10000;
    static constexpr std::chrono::microseconds kGathering{500};

    struct QueuedLine {
        std::uint64_t ticket;
        std::size_t end;  // in its lane's text
        bool kept;        // false: dropped, only counted
    };

    // One thread's lines, and those the console thread has taken from it and not delivered yet.
    struct Lane {
        std::mutex mutex;
        std::string text;
        std::vector<QueuedLine> lines;
        bool owned = false;  // under lanesMutex_: a thread prints into it
        // The console thread's alone.
        std::string takenText;
        std::vector<QueuedLine> taken;
        std::size_t nextTaken = 0;

        void take() {
            const std::lock_guard lock(mutex);
            if (nextTaken == taken.size()) {
                // The buffers trade places, so that both keep their capacity.
                takenText.swap(text);
                taken.swap(lines);
                nextTaken = 0;
            } else {
                const std::size_t offset = takenText.size();
                takenText.append(text);
                for (const QueuedLine& line : lines)
                    taken.push_back({line.ticket, line.end + offset, line.kept});
            }
            text.clear();
            lines.clear();
        }

        [[nodiscard]] bool nextIs(std::uint64_t ticket) const {
            return nextTaken < taken.size() && taken[nextTaken].ticket == ticket;
        }
    };

    // Gives its lane back when the thread ends, for the next thread to print into. A line printed
    // later still on the ending thread goes into the same lane, which is safe: the lane's lock
    // keeps its lines in ticket order whoever prints into it.
    struct LaneRelease {
        Lane* lane = nullptr;
        LaneRelease() = default;
        LaneRelease(const LaneRelease&) = delete;
        LaneRelease& operator=(const LaneRelease&) = delete;
        ~LaneRelease() {
            if (lane != nullptr) shared().release(*lane);
        }
    };

    Lane& laneOfThisThread() {
        thread_local Lane* lane = nullptr;
        if (lane == nullptr) {
            lane = &claimLane();
            thread_local LaneRelease release;
            release.lane = lane;
        }
        return *lane;
    }

    Lane& claimLane() {
        const std::lock_guard lock(lanesMutex_);
        const auto free =
            std::find_if(lanes_.begin(), lanes_.end(), [](const Lane* lane) { return !lane->owned; });
        // Lanes are never freed: there are as many as threads have printed at once.
        Lane* const lane = free != lanes_.end() ? *free : lanes_.emplace_back(new Lane);
        lane->owned = true;
        return *lane;
    }

    void release(Lane& lane) {
        const std::lock_guard lock(lanesMutex_);
        lane.owned = false;
    }

    bool started() {
        if (started_.load(std::memory_order_acquire)) return true;
        const std::lock_guard lock(startMutex_);
        if (started_.load(std::memory_order_relaxed)) return true;
        try {
            std::thread([this] { run(); }).detach();
            started_.store(true, std::memory_order_release);
        } catch (...) {  // NOLINT(bugprone-empty-catch): no thread; the caller prints the line itself
        }
        return started_.load(std::memory_order_relaxed);
    }

    [[noreturn]] void run() {
        pthread_setname_np(pthread_self(), "veltrane-console");
        onConsoleThread = true;
        std::vector<Lane*> lanes;
        std::uint64_t delivered = 0;
        for (;;) {
            if (nextTicket_.load() == delivered) {
                consoleWaiting_.store(true);
                {
                    std::unique_lock lock(wakeMutex_);
                    ready_.wait(lock, [&] { return nextTicket_.load() != delivered; });
                }
                consoleWaiting_.store(false);
                // Woken by a line: the lines that follow it close behind go with it, one wake-up
                // for them all rather than one for each.
                std::this_thread::sleep_for(kGathering);
            }
            // Every ticket below `upTo` is in a lane by now: a line takes its ticket under its
            // lane's lock. Tickets above it may still have gaps, and wait for the next round.
            const std::uint64_t upTo = nextTicket_.load();
            {
                const std::lock_guard lock(lanesMutex_);
                lanes.assign(lanes_.begin(), lanes_.end());
            }
            for (Lane* lane : lanes) lane->take();
            takenUpTo_.store(upTo, std::memory_order_relaxed);
            std::uint64_t dropped = 0;
            while (delivered < upTo) {
                const auto from = std::find_if(lanes.begin(), lanes.end(),
                                               [&](const Lane* lane) { return lane->nextIs(delivered); });
                if (from == lanes.end()) break;  // cannot be; the next round looks again
                Lane& lane = **from;
                const QueuedLine& line = lane.taken[lane.nextTaken];
                const std::size_t start = lane.nextTaken == 0 ? 0 : lane.taken[lane.nextTaken - 1].end;
                if (line.kept) {
                    toSink(std::string_view(lane.takenText).substr(start, line.end - start));
                } else {
                    ++dropped;
                }
                ++lane.nextTaken;
                ++delivered;
            }
            if (dropped > 0) {
                toSink("[" + std::to_string(dropped) + " console lines not shown: the sink fell behind]");
            }
            {
                // Under the lock: a waiter is not between its look and its wait.
                const std::lock_guard lock(deliveredMutex_);
                deliveredTickets_.store(delivered, std::memory_order_release);
            }
            delivered_.notify_all();
        }
    }

    std::atomic<std::uint64_t> nextTicket_{0};
    std::atomic<std::uint64_t> takenUpTo_{0};
    std::atomic<std::uint64_t> deliveredTickets_{0};
    std::atomic<bool> consoleWaiting_{false};
    std::atomic<bool> started_{false};
    std::mutex startMutex_;
    std::mutex lanesMutex_;
    std::vector<Lane*> lanes_;
    std::mutex wakeMutex_;
    std::condition_variable ready_;
    std::mutex deliveredMutex_;
    std::condition_variable delivered_;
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

// Whether text[at, ...) starts with `key`: compared in place, a key is a few bytes.
bool startsWithAt(std::string_view text, std::size_t at, std::string_view key) {
    if (text.size() - at < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (text[at + i] != key[i]) return false;
    }
    return true;
}

// Where the secret value starts when text[at, ...) begins with "KEY=" for one of `keys`, or npos. A
// key holds no "&", so a match never reaches past the item it starts in.
std::size_t secretValueAt(std::string_view text, std::size_t at, std::span<const std::string_view> keys) {
    for (const std::string_view key : keys) {
        const std::size_t equals = at + key.size();
        // The "=" first: a cheap test that rules out almost every key.
        if (equals < text.size() && text[equals] == '=' && startsWithAt(text, at, key)) return equals + 1;
    }
    return std::string_view::npos;
}

// The first "&", "?" or "#" at or after `from`, or the end of `text`.
std::size_t nextMark(std::string_view text, std::size_t from) {
    while (from < text.size() && text[from] != '&' && text[from] != '?' && text[from] != '#') ++from;
    return from;
}

// Appends `text` to `out` with the values of `keys` masked, in one pass over it: an item's value is
// secret when its key starts the item or follows a query's "?" or a fragment's "#" in it (a page's
// address may carry a secret in either). The text between masked values is copied in one piece.
void appendMasked(std::string& out, std::string_view text, std::span<const std::string_view> keys) {
    std::size_t copied = 0;                                 // text[0, copied) is in `out`
    std::size_t valueStart = secretValueAt(text, 0, keys);  // of the item being read, or npos
    for (std::size_t at = 0;; ++at) {
        // Inside a secret value only the item's end matters.
        at = valueStart == std::string_view::npos ? nextMark(text, at)
                                                  : std::min(text.find('&', at), text.size());
        if (at < text.size() && text[at] != '&') {  // a "?" or "#"
            valueStart = secretValueAt(text, at + 1, keys);
            continue;
        }
        if (valueStart < at) {  // an empty value stays empty
            out.append(text.substr(copied, valueStart - copied)).append(kMask);
            copied = at;
        }
        if (at == text.size()) break;
        valueStart = secretValueAt(text, at + 1, keys);
    }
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
