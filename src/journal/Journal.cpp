/*
 * Keeps payments on disk until their outcome is settled, so that a crash does not lose them.
 * Journal::write locks a free slot file, or makes one, stores the entry and returns a JournalHold,
 * whose lock marks the payment as in progress. Through the hold the entry is updated, removed or
 * turned into an approval marker. Journal::claim takes over entries that nobody holds, also in the
 * earlier form of an entry file beside a lock file. A slot has two copies protected by digests,
 * and the readable one with the higher generation counts. Decoded slots and freed ones are cached
 * per process, each cache behind its own mutex.
 */
#include "journal/Journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/Slot.h"
#include "veltrane/codes.h"

namespace veltrane::internal {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kFormatVersion = 2;
constexpr int kUnstatedVersion = 1;  // before entries said what was learnt: read as sent
// Written as two hex digits a byte, so an id is 32 characters. orderKey cuts its digest to the
// same length, which lets isId accept approval markers too.
constexpr std::size_t kIdBytes = 16;
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kApprovalSuffix = ".approved";
constexpr std::string_view kSlotSuffix = ".slot";
// A name ending in ".newslot" does not end in ".slot", so slotFiles passes over a slot that is
// still being made.
constexpr std::string_view kNewSlotSuffix = ".newslot";
// The trailing space belongs to the magic. It makes 16 characters, and the whole header 16 + 16 +
// 1 + 64 + 1 + 4 + 1 = 103 bytes.
constexpr std::string_view kSlotMagic = "veltrane-slot 1 ";
// magic, generation (16 hex digits), SHA-256 (64), body length (4), separated by spaces, newline.
constexpr std::size_t kSlotHeaderBytes = kSlotMagic.size() + 16 + 1 + 64 + 1 + 4 + 1;
constexpr std::string_view kStateSent = "sent";
constexpr std::string_view kStateAnswered = "answered";
// Far above any entry the journal writes: a larger file is not one of ours.
constexpr std::size_t kLargestEntry = std::size_t{64} * 1024;
// Readable and writable by the owner alone, as entries name stores, orders and amounts.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr std::string_view kDigits = "0123456789abcdef";

// constinit has this ready before any dynamic initialiser runs. The default is handed over as a
// function because a constant initialiser cannot read the environment.
constinit Slot<fs::path> directorySlot(&defaultJournalDirectory);

// A file descriptor, closed when the owner goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The exchange runs before reset, so moving an object into itself keeps its descriptor: fd_ is
    // already -1 when reset looks at it, nothing is closed, and the old number is stored back.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Gives the descriptor away without closing it; the caller has to close it or hand it to
    // another owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held before taking the new one, so `fd` must not be the one already
    // owned.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The error number is a parameter so that callers read errno at the failing call, before building
// the text can change it.
std::string systemError(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::generic_category().message(error);
}

// Accepts lower-case digits alone, the form newId writes. Such an id holds no slash or dot, so
// once it has passed, fileOf cannot lead out of the journal directory.
bool isId(std::string_view id) {
    return id.size() == kIdBytes * 2 &&
           std::ranges::all_of(id, [](char c) { return kDigits.find(c) != std::string_view::npos; });
}

std::optional<std::string> newId() {
    std::array<unsigned char, kIdBytes> bytes{};
    // Any result but 1 means the bytes are not usable as random; no id is made up instead.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    std::string id;
    for (const unsigned char byte : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        id.push_back(kDigits[byte >> 4]);
        id.push_back(kDigits[byte & 0x0f]);
    }
    return id;
}

fs::path fileOf(const fs::path& directory, std::string_view id, std::string_view suffix) {
    return directory / (std::string(id) + std::string(suffix));
}

// A rename or an unlink is durable only once the directory itself is flushed.
bool syncDirectory(const fs::path& directory, std::string* error) {
    // fsync needs a descriptor of the directory, and one opened for reading is enough.
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        if (error != nullptr) *error = systemError("cannot flush the journal directory", directory, errno);
        return false;
    }
    return true;
}

// Every missing component made with mode 700, as the XDG base directories ask, and flushed into its
// parent: an entry is durable only if its directory is.
bool makeDirectory(const fs::path& directory, std::string* error) {
    struct stat status {};
    // A directory that already exists takes this one stat and the check below, with no mkdir and
    // no flush.
    if (::stat(directory.c_str(), &status) != 0) {
        fs::path prefix;
        // For "/a/b" the prefixes are "/", "/a" and "/a/b". Those that exist answer EEXIST and are
        // passed over, which also covers another process making the same directory at this moment.
        for (const auto& component : directory) {
            prefix /= component;
            if (::mkdir(prefix.c_str(), kDirectoryMode) == 0) {
                // The first component of a relative path has no parent path; its parent is the
                // working directory.
                const fs::path parent = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
                if (!syncDirectory(parent, error)) return false;
            } else if (errno != EEXIST) {
                if (error != nullptr)
                    *error = systemError("cannot make the journal directory", prefix, errno);
                return false;
            }
        }
    }
    // EEXIST is also what mkdir answers for a plain file, so the type is checked once more at the
    // end.
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (error != nullptr) *error = "the journal directory " + directory.string() + " is not a directory";
        return false;
    }
    return true;
}

// write may take less than it was given: if 4 of 10 bytes go out, the loop continues with the
// other 6. A signal before the first byte is retried, and a result of 0 counts as failure so that
// the loop cannot spin.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Whether `fd` is still the file linked at `path`: a lock file unlinked by its last holder may
// still be open elsewhere, and a lock on that orphan protects nothing.
bool isLinked(int fd, const fs::path& path) {
    // Device and inode are compared together, since inode numbers repeat across file systems.
    // lstat looks at the name itself, so a symbolic link put at `path` does not pass for the file
    // it points to.
    struct stat opened {};
    struct stat linked {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &linked) == 0 &&
           opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

// Gives 64 lower-case hex digits, or none when OpenSSL reports a failure; callers treat that like
// data that cannot be encoded.
std::optional<std::string> sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0f]);
    }
    return hex;
}

// yyyy-MM-ddTHH:mm:ssZ, UTC.
std::optional<std::string> formatTime(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor rounds down for times before 1970 as well, so the time of day is never negative: one
    // second before the epoch is the day before, 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    const int year = static_cast<int>(date.year());
    // The year has exactly four digits in the stored form; a wider one could not be read back by
    // parseTime.
    if (year < 0 || year > 9999) return std::nullopt;
    std::array<char, 32> text{};
    const int length = std::snprintf(
        text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::optional<std::chrono::sys_seconds> parseTime(std::string_view text) {
    using namespace std::chrono;
    // A "d" stands for one digit, and each other character must appear as it is. Signs, spaces,
    // fractions and other zones are refused by this comparison.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    // Needs no check of its own, because the shape test has proved that these positions are
    // digits: in "2024-03-09T10:20:30Z", number(5, 2) is 3.
    const auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
    // refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// The entry's fields and the format version, without the digest: what the digest covers.
std::optional<json> fieldsOf(const JournalEntry& entry, int version = kFormatVersion) {
    const auto time = formatTime(entry.time);
    if (!time) return std::nullopt;
    // nlohmann's json keeps object members sorted by key, so dump() gives the same bytes whatever
    // order the fields are set in. The digest depends on that.
    json fields{{"version", version},     {"storeID", entry.storeID},   {"orderNo", entry.orderNo},
                {"amount", entry.amount}, {"currency", entry.currency}, {"transType", entry.transType},
                {"time", *time}};
    // An entry of the older version is digested without the later fields; adding them would make
    // its stored digest fail.
    if (version == kUnstatedVersion) return fields;
    fields["state"] = entry.state == JournalState::answered ? kStateAnswered : kStateSent;
    fields["retcode"] = entry.retcode;
    fields["redirected"] = entry.redirected;
    return fields;
}

std::optional<std::string> encode(const JournalEntry& entry, int version) {
    try {
        auto stored = fieldsOf(entry, version);
        if (!stored) return std::nullopt;
        // The digest is taken over the compact dump before "sha256" joins the fields.
        // decodeJournalEntry rebuilds the same fields to check it, while the indented form below
        // is only what goes into the file.
        const auto digest = sha256Hex(stored->dump());
        if (!digest) return std::nullopt;
        (*stored)["sha256"] = *digest;
        return stored->dump(2) + "\n";
    } catch (const json::exception&) {
        // A text that is not UTF-8: nothing is stored altered.
        return std::nullopt;
    }
}

// The order's key: its approval marker's name.
std::optional<std::string> orderKey(const std::string& storeID, const std::string& orderNo) {
    try {
        // The array keeps the border between the two texts: "ab" with "c" and "a" with "bc" would
        // be the same when simply joined, but give ["ab","c"] and ["a","bc"].
        const auto digest = sha256Hex(json::array({storeID, orderNo}).dump());
        if (!digest) return std::nullopt;
        // Cut to the length of an id, so that the marker's name passes isId in strangers and
        // approvals.
        return digest->substr(0, kIdBytes * 2);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Reads a journal file whole into `text`; false with the reason in `damage` when it cannot.
bool readSmallFile(int fd, const fs::path& path, std::string& text, std::string& damage) {
    std::array<char, 4096> buffer{};
    // The limit is tested between reads, so at most one buffer is read beyond it. A file of
    // exactly the limit still passes: the next read gives 0 and ends the loop well.
    while (text.size() <= kLargestEntry) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            damage = systemError("cannot be read", path, errno);
            return false;
        }
        if (count == 0) return true;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    damage = "larger than any journal entry";
    return false;
}

// For callers that need no reason: an absent, unreadable and damaged entry all give none.
// Journal::claim is the one that tells them apart.
std::optional<JournalEntry> readEntryFile(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return std::nullopt;
    std::string text;
    std::string damage;
    if (!readSmallFile(file.get(), path, text, damage)) return std::nullopt;
    return decodeJournalEntry(text);
}

// The whole text must be a number: "00ff" gives 255, while "00fg", an empty text or a value too
// large for Number gives none. Upper-case digits are accepted here, so decodeSlotRecord compares
// with the written form as well.
template <typename Number>
std::optional<Number> parseHex(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Fills from the right and pads with zeros: 0x1a3 in 4 digits is "01a3". A value needing more
// digits would lose its highest ones.
std::string fixedHex(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kDigits[value & 0x0f];
    return text;
}

// What a copy's digest covers: its generation and its body.
std::optional<std::string> slotDigest(std::string_view generation, std::string_view body) {
    // With the generation under the digest, a damaged generation number cannot make an old copy
    // look newer.
    std::string covered(generation);
    covered += ':';
    covered += body;
    return sha256Hex(covered);
}

// Reading past the end counts as failure, so true means that all `size` bytes were filled. The
// position of the open file is neither used nor moved.
bool preadAll(int fd, char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t count = ::pread(fd, data, size, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data += count;
        size -= static_cast<std::size_t>(count);
        offset += count;
    }
    return true;
}

// Partial writes go on at the advanced offset. On failure part of the data may already be in the
// file, which the slot's digest then exposes.
bool pwriteAll(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t count = ::pwrite(fd, data.data(), data.size(), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(count));
        offset += count;
    }
    return true;
}

// The slots as this process last read or wrote them: a slot whose bytes are the same needs no
// decoding, which is most of what taking a free slot would cost.
struct KnownSlot {
    // The bytes of both copies, one after the other, as readSlot reads them.
    std::string image;
    SlotState state;
};

std::mutex& knownSlotsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<fs::path, KnownSlot>& knownSlots() {
    static std::map<fs::path, KnownSlot> slots;
    return slots;
}

// The caller has just read `image` from the file, and the cache answers only if all of it is
// equal. A change by another process therefore leads to a fresh decoding instead of a stale state.
std::optional<SlotState> knownSlot(const fs::path& path, const std::string& image) {
    const std::lock_guard lock(knownSlotsMutex());
    const auto known = knownSlots().find(path);
    if (known == knownSlots().end() || known->second.image != image) return std::nullopt;
    return known->second.state;
}

void remember(const fs::path& path, std::string image, const SlotState& state) {
    const std::lock_guard lock(knownSlotsMutex());
    knownSlots()[path] = KnownSlot{std::move(image), state};
}

// A copy written over what this process knew of the slot.
void rememberWritten(const fs::path& path, int copy, std::string_view bytes, const SlotState& state) {
    const std::lock_guard lock(knownSlotsMutex());
    const auto known = knownSlots().find(path);
    // A slot not cached yet has no image to patch; the next readSlot decodes it and remembers it
    // whole.
    if (known == knownSlots().end()) return;
    // Copy 0 is the first half of the image and copy 1 the second. `bytes` must be exactly
    // kSlotCopyBytes long, or the other copy would shift.
    known->second.image.replace(static_cast<std::size_t>(copy) * kSlotCopyBytes, kSlotCopyBytes, bytes);
    known->second.state = state;
}

// Explicitly, before a close: a child of fork() may share the open file, and its lock with it.
void unlock(int fd) {
    ::flock(fd, LOCK_UN);
}

// Slots this process freed, still open and unlocked: the next entry takes one without looking
// through the directory. Another process may have used one meanwhile, so whoever takes it locks it
// and reads it again. A child of fork() shares their open files, and with them their locks: it
// takes only the slots its own process freed.
struct FreeSlot {
    fs::path directory;
    fs::path path;
    UniqueFd fd;
    pid_t owner = 0;
};

// Far above the payments a process has in flight at once.
constexpr std::size_t kMostFreeSlotsKept = 64;

// This mutex and knownSlotsMutex are never held together, so there is no locking order to keep
// between them.
std::mutex& freeSlotsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<FreeSlot>& freeSlots() {
    static std::vector<FreeSlot> slots;
    return slots;
}

// A free slot of `directory` that this process freed last, if any.
std::optional<FreeSlot> takeFreeSlot(const fs::path& directory) {
    const pid_t self = ::getpid();
    const std::lock_guard lock(freeSlotsMutex());
    auto& slots = freeSlots();
    // After a fork the child drops the slots it inherited. That closes only the child's
    // descriptors; the parent's stay open.
    std::erase_if(slots, [self](const FreeSlot& slot) { return slot.owner != self; });
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        if (it->directory != directory) continue;
        FreeSlot taken = std::move(*it);
        // next(it).base() is the forward iterator to the element `it` names: with A, B, C and `it`
        // at C it points to C, where it.base() would already be the end.
        slots.erase(std::next(it).base());
        return taken;
    }
    return std::nullopt;
}

// Unlocks the slot at `path`, free and held on `fd`, and keeps it open for the next entry.
void keepFreeSlot(const fs::path& directory, const fs::path& path, int fd) {
    // Unlocked before it is listed. In the other order another thread could take the slot and lock
    // it through the same open file, and this call would then drop that thread's lock.
    unlock(fd);
    const std::lock_guard lock(freeSlotsMutex());
    auto& slots = freeSlots();
    // The oldest goes first, which only closes its descriptor. The slot file stays, and
    // Journal::write finds it again by looking through the directory.
    if (slots.size() >= kMostFreeSlotsKept) slots.erase(slots.begin());
    slots.push_back(FreeSlot{directory, path, UniqueFd(fd), ::getpid()});
}

// An approval as a slot holds it: ["<store ID>","<order number>"].
std::optional<std::string> approvalJson(const ApprovedOrder& order) {
    try {
        return json::array({order.storeID, order.orderNo}).dump();
    } catch (const json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

// The approvals as a slot holds them, as json::array(...).dump() writes them.
std::optional<std::string> approvalsJson(const std::vector<ApprovedOrder>& approvals) {
    std::string text = "[";
    for (const auto& order : approvals) {
        const auto one = approvalJson(order);
        if (!one) return std::nullopt;
        // A length above 1 means that something follows the "[". Two orders give
        // [["S1","A1"],["S1","A2"]] and none gives []. No spaces may be added, as decodeSlotRecord
        // compares the record byte for byte with its re-encoding.
        if (text.size() > 1) text += ',';
        text += *one;
    }
    return text + "]";
}

// The slot's newest record that reads back whole, or none with the reason in `damage`.
std::optional<SlotState> readSlot(int fd, const fs::path& path, std::string& damage) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        damage = systemError("cannot be read", path, errno);
        return std::nullopt;
    }
    // A slot is made at its full size and rewritten in place, so another length means that it was
    // cut or is no slot.
    if (status.st_size != static_cast<off_t>(2 * kSlotCopyBytes)) {
        damage = "not the size of a journal slot";
        return std::nullopt;
    }
    std::string copies(2 * kSlotCopyBytes, '\0');
    if (!preadAll(fd, copies.data(), copies.size(), 0)) {
        damage = systemError("cannot be read", path, errno);
        return std::nullopt;
    }
    // The file is read each time; the cache saves only the digests and the JSON parsing.
    if (auto known = knownSlot(path, copies)) return known;
    std::optional<SlotState> newest;
    std::string why;
    // Both copies are decoded and the higher generation wins. If copy 0 holds generation 7 and the
    // write of generation 8 into copy 1 was torn, copy 1 fails its digest and 7 counts.
    for (int copy = 0; copy < 2; ++copy) {
        auto record = decodeSlotRecord(
            std::string_view(copies).substr(static_cast<std::size_t>(copy) * kSlotCopyBytes, kSlotCopyBytes),
            &why);
        if (record && (!newest || record->generation > newest->newest.generation))
            newest = SlotState{std::move(*record), copy};
    }
    if (!newest) {
        // `why` is overwritten by each refused copy, so with both refused it tells about the
        // second.
        damage = "neither copy of the slot reads back whole: " + why;
        return newest;
    }
    newest->approvals = approvalsJson(newest->newest.approvals).value_or("[]");  // it was read from JSON
    remember(path, std::move(copies), *newest);
    return newest;
}

// Takes no lock, so the slot may be rewritten during the read. A half-written copy fails its
// digest, and the answer may be out of date by the time it is used.
std::optional<SlotState> readSlotFile(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return std::nullopt;
    std::string damage;
    return readSlot(file.get(), path, damage);
}

// The slot files of `directory`.
std::vector<fs::path> slotFiles(const fs::path& directory) {
    std::vector<fs::path> found;
    // With an error_code the iterator does not throw. A directory that is missing or cannot be
    // listed ends the loop, leaving what was found so far.
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > kSlotSuffix.size() && name.ends_with(kSlotSuffix) &&
            isId(std::string_view(name).substr(0, name.size() - kSlotSuffix.size())))
            found.push_back(it->path());
    }
    return found;
}

// A copy of the slot's record `generation`: `entry` as encodeJournalEntry wrote it (none: free) and
// `approvals` as approvalsJson wrote them, zeros to kSlotCopyBytes. None when it does not fit or a
// field is not UTF-8.
std::optional<std::string> slotCopy(std::uint64_t generation, const std::string* entry,
                                    std::string_view approvals) {
    std::string text;
    try {
        // As json{{"approvals", ...}, {"entry", ...}}.dump() writes it, without building it again.
        text = "{\"approvals\":" + std::string(approvals) +
               ",\"entry\":" + (entry ? json(*entry).dump() : "null") + "}";
    } catch (const json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
    const std::string generationText = fixedHex(generation, 16);
    const auto digest = slotDigest(generationText, text);
    // The body's length must fit beside the 103 header bytes; a record that is too long is refused
    // whole, never cut.
    if (!digest || kSlotHeaderBytes + text.size() > kSlotCopyBytes) return std::nullopt;
    std::string copy;
    copy.reserve(kSlotCopyBytes);
    copy.append(kSlotMagic).append(generationText).append(" ").append(*digest).append(" ");
    copy.append(fixedHex(text.size(), 4)).append("\n").append(text);
    // The zeros overwrite the rest of a longer record that stood here before. decodeSlotRecord
    // accepts nothing else after the body.
    copy.resize(kSlotCopyBytes, '\0');
    return copy;
}

// What answering an entry adds to it: its state "sent" becomes "answered", its retcode "00".
constexpr std::size_t kAnswerBytes = kStateAnswered.size() - kStateSent.size() + codes::kSuccess.size();

// Whether `copy`, a sent entry's, leaves room for the entry's answer: an approval that cannot be
// recorded as answered would lose its order's marker.
bool hasRoomForAnswer(const std::optional<std::string>& copy) {
    // The body ends in "}", so the last byte that is not zero marks the used length. "answered" is
    // 4 longer than "sent" and the retcode adds 2, so at least 6 bytes must be left.
    return copy && copy->find_last_not_of('\0') + 1 + kAnswerBytes <= kSlotCopyBytes;
}

bool isApprovalOf(const SlotRecord& record, const std::string& storeID, const std::string& orderNo) {
    const ApprovedOrder order{storeID, orderNo};
    // An order counts as approved in two ways: by a marker in the list, or by an entry answered
    // with the success code that has not become a marker yet. A sent entry proves nothing.
    if (std::ranges::find(record.approvals, order) != record.approvals.end()) return true;
    return record.entry && record.entry->state == JournalState::answered &&
           record.entry->retcode == codes::kSuccess && record.entry->storeID == storeID &&
           record.entry->orderNo == orderNo;
}

}  // namespace

fs::path defaultJournalDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, since the journal would otherwise move with the working
    // directory.
    if (dataHome != nullptr && fs::path(dataHome).is_absolute()) return fs::path(dataHome) / "veltrane";
    std::string home;
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr) home = fromEnvironment;
    // HOME unset and HOME empty are treated alike: the user database is asked instead.
    if (home.empty()) {
        std::array<char, 4096> buffer{};
        struct passwd user {};
        struct passwd* found = nullptr;
        // getpwuid_r also returns 0 for an unknown user and then leaves `found` null, so both are
        // tested. The directory is copied into `home` because pw_dir points into the local buffer.
        if (::getpwuid_r(::getuid(), &user, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    // An empty path stands for no usable home. A Journal given it fails in makeDirectory when
    // writing, and does not fall back to the working directory.
    if (home.empty() || !fs::path(home).is_absolute()) return {};
    return fs::path(home) / ".local" / "share" / "veltrane";
}

fs::path journalDirectory() {
    return directorySlot.get();
}

fs::path setJournalDirectory(fs::path directory) {
    return directorySlot.exchange(std::move(directory));
}

JournalEntry journalEntryFor(const VeltraneParams& request, std::chrono::system_clock::time_point now) {
    JournalEntry entry;
    entry.storeID = request.storeID;
    entry.orderNo = request.orderNo;
    entry.amount = request.amount;
    entry.currency = request.currency;
    entry.transType = request.transType;
    // The stored form has whole seconds, so the fraction is dropped here and the entry equals what
    // is later read back.
    entry.time = std::chrono::floor<std::chrono::seconds>(now);
    return entry;
}

std::optional<std::string> encodeJournalEntry(const JournalEntry& entry) {
    return encode(entry, kFormatVersion);
}

// Accepts only what the journal itself would have written: the members are checked first, then the
// digest, and at last the text is compared with a fresh encoding. `why` may be null; it is set
// only on refusal.
std::optional<JournalEntry> decodeJournalEntry(std::string_view text, std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<JournalEntry> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    // With exceptions turned off, a text that does not parse gives a discarded value.
    const json stored = json::parse(text, nullptr, false);
    if (stored.is_discarded()) return refuse("not JSON: truncated or damaged");
    if (!stored.is_object()) return refuse("not a journal entry");
    const auto version = stored.find("version");
    // Checked before the other members, because the version decides which of them must be there.
    if (version == stored.end() || !version->is_number_integer() ||
        (*version != kFormatVersion && *version != kUnstatedVersion)) {
        return refuse("not a journal entry of this version");
    }
    const int format = version->get<int>();
    std::vector<const char*> texts = {"storeID",   "orderNo", "amount", "currency",
                                      "transType", "time",    "sha256"};
    if (format == kFormatVersion) {
        texts.push_back("state");
        texts.push_back("retcode");
    }
    // Version 2 has 9 texts plus "version" and "redirected", 11 members in all; version 1 has 7
    // texts plus "version", so 8. With the exact count, an unknown extra member is refused.
    const std::size_t members = texts.size() + (format == kFormatVersion ? 2 : 1);
    if (stored.size() != members) return refuse("not a journal entry");
    for (const char* key : texts) {
        if (!stored.contains(key) || !stored[key].is_string()) return refuse("not a journal entry");
    }

    JournalEntry entry;
    entry.storeID = stored["storeID"].get<std::string>();
    entry.orderNo = stored["orderNo"].get<std::string>();
    entry.amount = stored["amount"].get<std::string>();
    entry.currency = stored["currency"].get<std::string>();
    entry.transType = stored["transType"].get<std::string>();
    const auto time = parseTime(stored["time"].get<std::string>());
    if (!time) return refuse("its time is not a UTC time");
    entry.time = *time;
    if (format == kFormatVersion) {
        const auto state = stored["state"].get<std::string>();
        if (state != kStateSent && state != kStateAnswered)
            return refuse("its state is not one the journal writes");
        entry.state = state == kStateAnswered ? JournalState::answered : JournalState::sent;
        entry.retcode = stored["retcode"].get<std::string>();
        const auto redirected = stored.find("redirected");
        if (redirected == stored.end() || !redirected->is_boolean()) return refuse("not a journal entry");
        entry.redirected = redirected->get<bool>();
    }

    // Rebuilt from the decoded values in the entry's own version, so an older entry is checked
    // against the fields it had when written.
    const auto fields = fieldsOf(entry, format);
    const auto digest = fields ? sha256Hex(fields->dump()) : std::nullopt;
    if (!digest || *digest != stored["sha256"].get<std::string>()) {
        return refuse("its digest does not match its fields: altered or damaged");
    }
    // Whitespace, key order, escapes: anything the journal would not have written.
    if (encode(entry, format) != text) return refuse("not in the form the journal writes");
    return entry;
}

std::optional<std::string> encodeSlotRecord(const SlotRecord& record) {
    std::optional<std::string> entry;
    // A missing entry is a valid record, that of a free slot. An entry that cannot be encoded has
    // to fail here, or it would be written as free.
    if (record.entry) {
        entry = encodeJournalEntry(*record.entry);
        if (!entry) return std::nullopt;
    }
    const auto approvals = approvalsJson(record.approvals);
    if (!approvals) return std::nullopt;
    return slotCopy(record.generation, entry ? &*entry : nullptr, *approvals);
}

std::optional<SlotRecord> decodeSlotRecord(std::string_view copy, std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<SlotRecord> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    if (copy.size() != kSlotCopyBytes || !copy.starts_with(kSlotMagic)) return refuse("not a journal slot");
    // Offsets within this view: generation 0 to 15, space 16, digest 17 to 80, space 81, length 82
    // to 85, newline 86.
    const std::string_view header = copy.substr(kSlotMagic.size(), kSlotHeaderBytes - kSlotMagic.size());
    if (header[16] != ' ' || header[16 + 1 + 64] != ' ' || header.back() != '\n')
        return refuse("not a journal slot");
    const std::string_view generation = header.substr(0, 16);
    const std::string_view digest = header.substr(17, 64);
    const auto generationValue = parseHex<std::uint64_t>(generation);
    const auto length = parseHex<std::size_t>(header.substr(17 + 64 + 1, 4));
    // Four hex digits give at most 65535, so the sum cannot overflow, and the check keeps the body
    // inside the copy.
    if (!generationValue || !length || kSlotHeaderBytes + *length > kSlotCopyBytes)
        return refuse("not a journal slot");
    const std::string_view body = copy.substr(kSlotHeaderBytes, *length);
    // The digest covers the generation's digits as they stand in the file. Writing the number
    // again and comparing refuses upper-case digits.
    const auto expected = slotDigest(generation, body);
    if (!expected || *expected != digest || fixedHex(*generationValue, 16) != generation)
        return refuse("its digest does not match: torn or damaged");
    if (copy.find_first_not_of('\0', kSlotHeaderBytes + *length) != std::string_view::npos)
        return refuse("not in the form the journal writes");

    // A body that is not JSON gives a discarded value, which is no object and so is refused by the
    // same test.
    const json stored = json::parse(body, nullptr, false);
    if (!stored.is_object() || stored.size() != 2 || !stored.contains("approvals") ||
        !stored.contains("entry") || !stored["approvals"].is_array()) {
        return refuse("not a journal slot");
    }
    SlotRecord record;
    record.generation = *generationValue;
    for (const auto& order : stored["approvals"]) {
        if (!order.is_array() || order.size() != 2 || !order[0].is_string() || !order[1].is_string())
            return refuse("not a journal slot");
        record.approvals.push_back({order[0].get<std::string>(), order[1].get<std::string>()});
    }
    const auto& entry = stored["entry"];
    // The entry is a JSON text inside a string, kept exactly as encodeJournalEntry wrote it, so
    // its own digest and form are checked too. null means that the slot is free.
    if (entry.is_string()) {
        std::string entryWhy;
        record.entry = decodeJournalEntry(entry.get<std::string>(), &entryWhy);
        if (!record.entry) return refuse(std::move(entryWhy));
    } else if (!entry.is_null()) {
        return refuse("not a journal slot");
    }
    if (encodeSlotRecord(record) != copy) return refuse("not in the form the journal writes");
    return record;
}

// Takes over `lockFd`; -1 makes a hold on nothing, whose update and remove fail. Without `slot`
// the hold stands for an entry of the earlier form.
JournalHold::JournalHold(fs::path directory, std::string id, int lockFd, std::optional<SlotState> slot)
    : directory_(std::move(directory)), id_(std::move(id)), lockFd_(lockFd), slot_(std::move(slot)) {}

JournalHold::JournalHold(JournalHold&& other) noexcept
    : directory_(std::move(other.directory_)),
      id_(std::move(other.id_)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      slot_(std::move(other.slot_)),
      flushPending_(std::exchange(other.flushPending_, false)) {}

JournalHold& JournalHold::operator=(JournalHold&& other) noexcept {
    if (this != &other) {
        // What this hold had is let go first, which ends its lock. Without the test for
        // self-assignment that would be the very lock to be kept.
        release();
        directory_ = std::move(other.directory_);
        id_ = std::move(other.id_);
        lockFd_ = std::exchange(other.lockFd_, -1);
        slot_ = std::move(other.slot_);
        flushPending_ = std::exchange(other.flushPending_, false);
    }
    return *this;
}

bool JournalHold::writeSlot(std::optional<JournalEntry> entry, std::vector<ApprovedOrder> approvals,
                            std::string approvalsText, bool flush, std::string_view what,
                            std::string* error) {
    // One above the newest generation, so the new record wins over the other copy as soon as it is
    // whole. slot_ must be set, as callers check or have just ensured.
    SlotRecord next{slot_->newest.generation + 1, std::move(entry), std::move(approvals)};
    const auto entryText = next.entry ? encodeJournalEntry(*next.entry) : std::nullopt;
    const auto copy = next.entry && !entryText
                          ? std::nullopt
                          : slotCopy(next.generation, entryText ? &*entryText : nullptr, approvalsText);
    if (!copy) {
        if (error != nullptr) *error = "the journal slot " + file().string() + " has no room for it";
        return false;
    }
    return writeCopy(std::move(next), std::move(approvalsText), *copy, flush, what, error);
}

bool JournalHold::writeCopy(SlotRecord next, std::string approvalsText, const std::string& copy, bool flush,
                            std::string_view what, std::string* error) {
    // Beside a record holding an entry, which is durable; over a free one, which may not be: a torn
    // write then falls back to a record that was durable.
    const int target = slot_->newest.entry ? 1 - slot_->copy : slot_->copy;
    // With copy 0 newest and holding an entry, the new record goes to copy 1; with copy 0 newest
    // and free, copy 0 is overwritten. Without `flush` the record may still be lost in a power
    // failure.
    if (!pwriteAll(lockFd_, copy, static_cast<off_t>(target) * static_cast<off_t>(kSlotCopyBytes)) ||
        (flush && ::fdatasync(lockFd_) != 0)) {
        if (error != nullptr) *error = systemError(what, file(), errno);
        return false;
    }
    // Replaced only after the write succeeded; on failure slot_ still describes the record before
    // it.
    slot_ = SlotState{std::move(next), target, std::move(approvalsText)};
    rememberWritten(file(), target, copy, *slot_);
    return true;
}

JournalHold::~JournalHold() {
    release();
}

void JournalHold::release(bool freed) {
    // A slot that was freed stays open in the list of free slots, which takes over the descriptor.
    // In other cases the lock is dropped and the file closed, its contents left as they are.
    if (lockFd_ >= 0 && freed && slot_) {
        keepFreeSlot(directory_, file(), lockFd_);
    } else if (lockFd_ >= 0) {
        unlock(lockFd_);
        ::close(lockFd_);
    }
    // Makes a second release do nothing, so the destructor may follow remove or becomeApproval.
    lockFd_ = -1;
}

fs::path JournalHold::file() const {
    return fileOf(directory_, id_, slot_ ? kSlotSuffix : kEntrySuffix);
}

// Completes a Journal::write made with `durable` false. Until this returns true, the entry cannot
// be counted on to survive a crash.
bool JournalHold::makeDurable(std::string* error) {
    if (!flushPending_) return true;
    if (::fdatasync(lockFd_) != 0) {
        if (error != nullptr) *error = systemError("cannot write the journal entry", file(), errno);
        return false;
    }
    flushPending_ = false;
    return true;
}

bool JournalHold::update(const JournalEntry& entry, std::string* error) {
    if (lockFd_ < 0) {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    }
    // The approvals are written again with the entry, since the new copy replaces the whole
    // record. It is flushed, so true means that the answer is on the disk.
    if (slot_)
        return writeSlot(entry, slot_->newest.approvals, slot_->approvals, true,
                         "cannot write the journal entry", error);
    const auto text = encodeJournalEntry(entry);
    if (!text) {
        if (error != nullptr) *error = "the order's fields are not UTF-8 text";
        return false;
    }
    // In place, with one flush: the directory does not change. A crash mid-write leaves an entry
    // that does not read back, which recovery reports and never reverses.
    const fs::path path = file();
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    // The file is cut to the new length after writing, which removes the tail of a longer older
    // text.
    if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_SET) != 0 || !writeAll(fd.get(), *text) ||
        ::ftruncate(fd.get(), static_cast<off_t>(text->size())) != 0 || ::fdatasync(fd.get()) != 0) {
        if (error != nullptr) *error = systemError("cannot write the journal entry", path, errno);
        return false;
    }
    return true;
}

bool JournalHold::remove(std::string* error, bool flush) {
    if (lockFd_ < 0) {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    }
    if (slot_) {
        // Removing from a slot means writing a record without an entry, with its approvals carried
        // over. Without `flush` a crash may bring the entry back.
        const bool freed = writeSlot(std::nullopt, slot_->newest.approvals, slot_->approvals, flush,
                                     "cannot remove the journal entry", error);
        // The lock is given up even when the write failed, but then the slot is closed and not
        // offered as free.
        release(freed);
        return freed;
    }
    const fs::path entry = file();
    // An entry that is already gone counts as removed; claim relies on this when it finds only
    // leftovers.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
        if (error != nullptr) *error = systemError("cannot remove the journal entry", entry, errno);
        release();
        return false;
    }
    if (flush && !syncDirectory(directory_, error)) {
        release();
        return false;
    }
    releaseLeftovers();
    return true;
}

void JournalHold::releaseLeftovers() {
    // The entry is gone: the rest is tidying. The lock goes last, still held, so whoever opens it
    // meanwhile finds it unlinked.
    ::unlink(fileOf(directory_, id_, kTemporarySuffix).c_str());
    ::unlink(fileOf(directory_, id_, kLockSuffix).c_str());
    release();
}

bool JournalHold::becomeApproval(const JournalEntry& entry, std::string* error) {
    const auto notHeld = [error] {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    };
    if (lockFd_ < 0) return notHeld();
    if (slot_) {
        auto approvals = slot_->newest.approvals;
        auto text = slot_->approvals;
        const ApprovedOrder order{entry.storeID, entry.orderNo};
        // An order already in the list is not added again, but the slot is still freed.
        if (std::ranges::find(approvals, order) == approvals.end()) {
            const auto added = approvalJson(order);
            if (!added) return notHeld();
            // Inserted before the closing bracket: "[]" becomes [["S1","A1"]], and the next order
            // goes in after a comma. The text and the list must stay in step, as decoding compares
            // them.
            text.insert(text.size() - 1, (approvals.empty() ? "" : ",") + *added);
            approvals.push_back(order);
        }
        // Never larger than the record it follows, which held the whole entry.
        const bool settled =
            writeSlot(std::nullopt, approvals, std::move(text), false, "cannot keep the approval in", error);
        release(settled);
        return settled;
    }
    // In the earlier form the entry's file itself becomes the marker. One rename does it, so there
    // is no moment with neither of the two under its name.
    const auto key = orderKey(entry.storeID, entry.orderNo);
    if (!key) return notHeld();
    const fs::path marker = fileOf(directory_, *key, kApprovalSuffix);
    if (::rename(file().c_str(), marker.c_str()) != 0) {
        if (error != nullptr) *error = systemError("cannot keep the approval of", marker, errno);
        release();
        return false;
    }
    releaseLeftovers();
    return true;
}

Journal::Journal(fs::path directory) : directory_(std::move(directory)) {}

// Tries three sources in turn: slots this process freed, slots found in the directory, and a new
// slot. The returned hold owns the slot's lock, so it has to live as long as the payment is in
// progress. None means that no entry may be relied on, with the reason in `error`.
std::optional<JournalHold> Journal::write(const JournalEntry& entry, std::string* error, bool durable) const {
    const auto fail = [error](std::string reason) -> std::optional<JournalHold> {
        if (error != nullptr) *error = std::move(reason);
        return std::nullopt;
    };
    const auto text = encodeJournalEntry(entry);
    if (!text) return fail("the order's fields are not UTF-8 text");

    // A free slot, rewritten in place with one flush. None when `fd` is not a free slot at `path`
    // with room for the entry; `failed` when it was, and the write failed.
    std::string writeError;
    // Tells a slot that was merely unsuitable, where the next is tried, from a write error, which
    // ends the search.
    bool failed = false;
    const auto take = [&](const fs::path& path, UniqueFd fd) -> std::optional<JournalHold> {
        // Without waiting: a slot locked by someone else is in use, and the next one is looked at.
        if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
        const auto unusable = [&fd]() -> std::optional<JournalHold> {
            unlock(fd.get());
            return std::nullopt;
        };
        if (!isLinked(fd.get(), path)) return unusable();
        std::string damage;
        auto slot = readSlot(fd.get(), path, damage);
        // A damaged slot or one with an entry is left untouched for claim, which reports or
        // recovers it.
        if (!slot || slot->newest.entry) return unusable();
        const auto copy = slotCopy(slot->newest.generation + 1, &*text, slot->approvals);
        if (!hasRoomForAnswer(copy)) return unusable();  // beside the approvals it carries
        // Built before `slot` is moved into the hold below; afterwards its approvals would be
        // gone.
        SlotRecord next{slot->newest.generation + 1, entry, slot->newest.approvals};
        std::string approvals = slot->approvals;
        // The slot's id is its file name without the suffix. From here the hold owns the
        // descriptor and its lock.
        JournalHold hold(directory_, path.stem().string(), fd.release(), std::move(slot));
        if (!hold.writeCopy(std::move(next), std::move(approvals), *copy, durable,
                            "cannot write the journal entry", &writeError)) {
            // Maybe on the disk, never sent: recovery finds the order unknown to the gateway.
            hold.remove();
            failed = true;
            return std::nullopt;
        }
        if (!durable) {
            // The data on its way while the caller works; makeDurable() waits for it and flushes.
            const off_t at = static_cast<off_t>(hold.slot_->copy) * static_cast<off_t>(kSlotCopyBytes);
            ::sync_file_range(hold.lockFd_, at, static_cast<off_t>(kSlotCopyBytes), SYNC_FILE_RANGE_WRITE);
            hold.flushPending_ = true;
        }
        return hold;
    };
    // A kept slot that turns out unsuitable is closed and not put back, so the loop ends when the
    // list has no more for this directory.
    while (auto kept = takeFreeSlot(directory_)) {
        if (auto hold = take(kept->path, std::move(kept->fd))) return hold;
        if (failed) return fail(std::move(writeError));
    }
    // Needed only now: with a usable kept slot, neither the directory's existence nor its contents
    // are looked at.
    if (!makeDirectory(directory_, error)) return std::nullopt;
    for (const auto& path : slotFiles(directory_)) {
        if (auto hold = take(path, UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW))))
            return hold;
        if (failed) return fail(std::move(writeError));
    }

    // None free: a new slot, made durable whole with the entry in its first copy.
    const auto id = newId();
    if (!id) return fail("the random generator failed");
    SlotRecord first{1, entry, {}};
    auto copy = slotCopy(first.generation, &*text, "[]");
    if (!hasRoomForAnswer(copy)) return fail("the order's fields are too long for a journal entry");
    // The second copy is all zeros. It lacks the magic, so decoding refuses it and the first copy
    // counts until an update fills the second.
    copy->resize(2 * kSlotCopyBytes, '\0');
    const fs::path made = fileOf(directory_, *id, kNewSlotSuffix);
    const fs::path slotPath = fileOf(directory_, *id, kSlotSuffix);
    // O_EXCL makes a clash of names fail instead of opening a file that is already there.
    UniqueFd fd(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd.valid()) return fail(systemError("cannot make the journal slot", made, errno));
    // The order matters: locked before it gets its final name, so no other process finds it
    // unheld, and written and flushed before the rename, so the name never leads to a partial
    // slot. The lock belongs to the open file and survives the rename.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !pwriteAll(fd.get(), *copy, 0) ||
        ::fsync(fd.get()) != 0 || ::rename(made.c_str(), slotPath.c_str()) != 0) {
        // Taken before the unlink, which may change errno.
        const std::string reason = systemError("cannot make the journal slot", made, errno);
        ::unlink(made.c_str());
        return fail(reason);
    }
    JournalHold hold(directory_, *id, fd.release(), SlotState{std::move(first), 0});
    // The file is flushed already, but its name is durable only with the directory. If that fails,
    // the entry is taken out again and no hold is given.
    if (!syncDirectory(directory_, error)) {
        hold.remove();
        return std::nullopt;
    }
    return hold;
}

std::vector<std::string> Journal::ids() const {
    // A set gives sorted ids and counts an entry with its lock and temporary file once. Ids with
    // leftovers alone are included, which lets claim tidy them.
    std::set<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (const std::string_view suffix : {kEntrySuffix, kLockSuffix, kTemporarySuffix, kNewSlotSuffix}) {
            if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
            const std::string id = name.substr(0, name.size() - suffix.size());
            if (isId(id)) found.insert(id);
        }
    }
    // A free slot is no entry.
    for (const auto& path : slotFiles(directory_)) {
        const auto slot = readSlotFile(path);
        // A slot that cannot be read is listed as well, so that claim can report its damage.
        if (!slot || slot->newest.entry) found.insert(path.stem().string());
    }
    return {found.begin(), found.end()};
}

std::vector<fs::path> Journal::strangers() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        bool known = false;
        for (const std::string_view suffix :
             {kEntrySuffix, kLockSuffix, kTemporarySuffix, kApprovalSuffix, kSlotSuffix, kNewSlotSuffix}) {
            // The part before the suffix must be an id too: "notes.lock" is a stranger although
            // its ending is known.
            known = known || (name.size() > suffix.size() && name.ends_with(suffix) &&
                              isId(std::string_view(name).substr(0, name.size() - suffix.size())));
        }
        if (!known) found.push_back(it->path());
    }
    // A directory is listed in no particular order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

// Gives the entry together with its lock, so that one process at a time can recover it. A Claim
// without an entry carries the damage instead. Otherwise `failure` says why there is none: held by
// someone else, gone, or read-only.
std::optional<Journal::Claim> Journal::claim(std::string_view id, ClaimFailure* failure) const {
    const auto none = [failure](ClaimFailure why) -> std::optional<Claim> {
        if (failure != nullptr) *failure = why;
        return std::nullopt;
    };
    if (!isId(id)) return none(ClaimFailure::gone);
    const fs::path slotPath = fileOf(directory_, id, kSlotSuffix);
    UniqueFd slotFd(::open(slotPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // In a directory that became read-only the slot still locks when it can only be read.
    if (!slotFd.valid() && (errno == EROFS || errno == EACCES))
        slotFd.reset(::open(slotPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (slotFd.valid()) {
        if (::flock(slotFd.get(), LOCK_EX | LOCK_NB) != 0) return none(ClaimFailure::held);
        std::string damage;
        auto slot = readSlot(slotFd.get(), slotPath, damage);
        // The lock just taken ends when slotFd closes on return.
        const bool free = slot && !slot->newest.entry;
        if (free) return none(ClaimFailure::gone);
        // Copied out before `slot` moves into the hold; an unreadable slot gives none here and
        // leaves its reason in `damage`.
        auto entry = slot ? slot->newest.entry : std::nullopt;
        // A slot that does not read back is still a slot: its hold names the slot's file.
        JournalHold hold(directory_, std::string(id), slotFd.release(), slot ? std::move(slot) : SlotState{});
        return Claim{std::move(hold), std::move(entry), std::move(damage)};
    }
    // A slot its maker left unfinished was never in place, so never sent.
    const fs::path made = fileOf(directory_, id, kNewSlotSuffix);
    if (const UniqueFd madeFd(::open(made.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); madeFd.valid()) {
        // The maker keeps its lock while it works, so getting it here means that the maker is gone
        // or has finished. isLinked tells these apart: after the rename the old name no longer
        // leads to this file.
        if (::flock(madeFd.get(), LOCK_EX | LOCK_NB) != 0) return none(ClaimFailure::held);
        if (isLinked(madeFd.get(), made)) ::unlink(made.c_str());
        return none(ClaimFailure::gone);
    }

    // An entry of the earlier form.
    const fs::path lockPath = fileOf(directory_, id, kLockSuffix);
    const fs::path entryPath = fileOf(directory_, id, kEntrySuffix);
    // Made when absent, because an entry may have been left without its lock file.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!lock.valid() && (errno == EROFS || errno == EACCES)) {
        // A directory that became read-only: the lock still locks when it can only be read.
        lock.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // There is no lock file and none can be made, so nothing can show that the entry is free
        // to take.
        if (!lock.valid() && errno == ENOENT) return none(ClaimFailure::readOnly);
    }
    if (!lock.valid()) {
        // Without its lock nobody may take the entry; it is reported, never recovered blind.
        return Claim{JournalHold(directory_, std::string(id), -1), std::nullopt,
                     systemError("cannot open its lock", lockPath, errno)};
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return none(ClaimFailure::held);
    // The last holder may have removed the lock file between the open and the flock; its payment
    // then ended.
    if (!isLinked(lock.get(), lockPath)) return none(ClaimFailure::gone);
    JournalHold hold(directory_, std::string(id), lock.release());

    const UniqueFd file(::open(entryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno != ENOENT) {
            return Claim{std::move(hold), std::nullopt, systemError("cannot be read", entryPath, errno)};
        }
        // Only leftovers: a payment that ended, or one that died before its entry was in place
        // (and so before anything was sent).
        hold.remove();
        return none(ClaimFailure::gone);
    }
    std::string text;
    std::string damage;
    if (!readSmallFile(file.get(), entryPath, text, damage))
        return Claim{std::move(hold), std::nullopt, std::move(damage)};
    std::string why;
    auto entry = decodeJournalEntry(text, &why);
    // A damaged entry is handed over with its lock held, so the file stays in place while the
    // caller reports it.
    if (!entry) return Claim{std::move(hold), std::nullopt, std::move(why)};
    return Claim{std::move(hold), std::move(entry), {}};
}

std::optional<JournalEntry> Journal::peek(std::string_view id) const {
    if (!isId(id)) return std::nullopt;
    // A free slot reads back well and gives none at once. Only a slot that is absent or unreadable
    // leads to the entry file. No lock is taken, so the entry may belong to a payment in progress.
    if (const auto slot = readSlotFile(fileOf(directory_, id, kSlotSuffix))) return slot->newest.entry;
    return readEntryFile(fileOf(directory_, id, kEntrySuffix));
}

bool Journal::approved(const std::string& storeID, const std::string& orderNo) const {
    const auto key = orderKey(storeID, orderNo);
    struct stat status {};
    // A marker that cannot be read still counts: it only ever keeps an order from being reversed.
    if (key && ::lstat(fileOf(directory_, *key, kApprovalSuffix).c_str(), &status) == 0) return true;
    // Slots are read without locking, so approvals in a slot that is in use count too. An
    // unreadable slot is passed over.
    return std::ranges::any_of(slotFiles(directory_), [&](const fs::path& path) {
        const auto slot = readSlotFile(path);
        return slot && isApprovalOf(slot->newest, storeID, orderNo);
    });
}

std::vector<JournalEntry> Journal::approvals() const {
    std::vector<JournalEntry> found;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kApprovalSuffix) || !isId(name.substr(0, name.size() - kApprovalSuffix.size())))
            continue;
        // A marker that does not read back is left out here, although `approved` still counts it
        // by its name.
        if (auto approval = readEntryFile(it->path())) found.push_back(std::move(*approval));
    }
    for (const auto& path : slotFiles(directory_)) {
        const auto slot = readSlotFile(path);
        if (!slot) continue;
        for (const auto& order : slot->newest.approvals) {
            // A slot keeps the store ID and order number of an approval and nothing more, so the
            // other fields stay at their defaults; those from marker files are complete entries.
            JournalEntry approval;
            approval.storeID = order.storeID;
            approval.orderNo = order.orderNo;
            found.push_back(std::move(approval));
        }
    }
    return found;
}

void Journal::removeApproval(const JournalEntry& approval) const {
    // An order may be recorded as a marker file, in slots, or both, so both places are always
    // searched. A marker file that is absent is no error.
    if (const auto key = orderKey(approval.storeID, approval.orderNo))
        ::unlink(fileOf(directory_, *key, kApprovalSuffix).c_str());
    const ApprovedOrder order{approval.storeID, approval.orderNo};
    for (const auto& path : slotFiles(directory_)) {
        // A slot in use keeps its markers: a later recovery removes them.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string damage;
        auto slot = readSlot(fd.get(), path, damage);
        // On this way out fd closes and its lock ends with it; slots without the order are not
        // rewritten.
        if (!slot || std::ranges::find(slot->newest.approvals, order) == slot->newest.approvals.end())
            continue;
        auto approvals = slot->newest.approvals;
        std::erase(approvals, order);
        // A slot that is not locked may still hold an entry awaiting recovery. It is written back
        // with the shortened list, since leaving it out would free the slot and lose the entry.
        auto entry = slot->newest.entry;
        JournalHold hold(directory_, path.stem().string(), fd.release(), std::move(slot));
        auto text = approvalsJson(approvals);
        if (!text) continue;
        // Flushed at once, and a failure leaves the marker for a later call. The hold's destructor
        // then unlocks and closes the slot.
        hold.writeSlot(std::move(entry), std::move(approvals), std::move(*text), true,
                       "cannot write the journal slot", nullptr);
    }
}

}  // namespace veltrane::internal
