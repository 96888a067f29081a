#include "journal/EarlierForms.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "base/Descriptor.h"
#include "base/Hex.h"

namespace veltrane::internal {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kFormatVersion = 2;
constexpr int kUnstatedVersion = 1;  // before entries said what was learnt: read as sent
constexpr std::size_t kIdBytes = 16;
constexpr std::string_view kEntrySuffix = ".entry";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kApprovalSuffix = ".approved";
constexpr std::string_view kSlotSuffix = ".slot";
constexpr std::string_view kNewSlotSuffix = ".newslot";
constexpr std::array<std::string_view, 6> kSuffixes = {kEntrySuffix,    kLockSuffix, kTemporarySuffix,
                                                       kApprovalSuffix, kSlotSuffix, kNewSlotSuffix};
constexpr std::string_view kSlotMagic = "veltrane-slot 1 ";
// magic, generation (16 hex digits), SHA-256 (64), body length (4), separated by spaces, newline.
constexpr std::size_t kSlotHeaderBytes = kSlotMagic.size() + 16 + 1 + 64 + 1 + 4 + 1;
constexpr std::string_view kStateSent = "sent";
constexpr std::string_view kStateAnswered = "answered";
// Far above any entry the journal wrote: a larger file is not one of its.
constexpr std::size_t kLargestEntry = std::size_t{64} * 1024;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kDigits = "0123456789abcdef";

std::string systemError(std::string_view what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::generic_category().message(error);
}

bool isId(std::string_view id) {
    return id.size() == kIdBytes * 2 &&
           std::ranges::all_of(id, [](char c) { return kDigits.find(c) != std::string_view::npos; });
}

std::optional<std::string> sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    return hexString(std::span(digest.data(), length));
}

// yyyy-MM-ddTHH:mm:ssZ, UTC.
std::optional<std::string> formatTime(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    const int year = static_cast<int>(date.year());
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
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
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
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// The entry's fields and the format version, without the digest: what the digest covers.
std::optional<json> fieldsOf(const JournalEntry& entry, int version = kFormatVersion) {
    const auto time = formatTime(entry.time);
    if (!time) return std::nullopt;
    json fields{{"version", version},     {"storeID", entry.storeID},   {"orderNo", entry.orderNo},
                {"amount", entry.amount}, {"currency", entry.currency}, {"transType", entry.transType},
                {"time", *time}};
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
        const auto digest = sha256Hex(stored->dump());
        if (!digest) return std::nullopt;
        (*stored)["sha256"] = *digest;
        return stored->dump(2) + "\n";
    } catch (const json::exception&) {
        // A text that is not UTF-8: nothing is stored altered.
        return std::nullopt;
    }
}

bool readSmallFile(int fd, const fs::path& path, std::string& text, std::string& damage) {
    std::array<char, 4096> buffer{};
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

template <typename Number>
std::optional<Number> parseHex(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string fixedHex(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kDigits[value & 0x0f];
    return text;
}

// What a copy's digest covers: its generation and its body.
std::optional<std::string> slotDigest(std::string_view generation, std::string_view body) {
    std::string covered(generation);
    covered += ':';
    covered += body;
    return sha256Hex(covered);
}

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
        if (text.size() > 1) text += ',';
        text += *one;
    }
    return text + "]";
}

// The slot's newest record that reads back whole, or none with the reason in `damage`.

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
    if (!digest || kSlotHeaderBytes + text.size() > kSlotCopyBytes) return std::nullopt;
    std::string copy;
    copy.reserve(kSlotCopyBytes);
    copy.append(kSlotMagic).append(generationText).append(" ").append(*digest).append(" ");
    copy.append(fixedHex(text.size(), 4)).append("\n").append(text);
    copy.resize(kSlotCopyBytes, '\0');
    return copy;
}

// Opens a file of the directory without waiting on it (a FIFO, a device) and without following a
// link; none with the reason in `why` when it is no regular file or cannot be opened.
int openRegular(const fs::path& path, int flags, std::string& why) {
    Descriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        why = systemError("cannot be opened:", path, errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    return fd.release();
}

// Whether `fd` is still the file linked at `path`: a lock file unlinked by its last holder may
// still be open elsewhere, and a lock on that orphan protects nothing.
bool isLinked(int fd, const fs::path& path) {
    struct stat opened {};
    struct stat linked {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &linked) == 0 &&
           opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

// A whole copy that was never written: zeros.
bool neverWritten(std::string_view copy) {
    return copy.find_first_not_of('\0') == std::string_view::npos;
}

// The record of a slot's two copies. A slot whose copy does not read back is damaged unless that
// copy was never written: a torn write and a damaged copy look alike, and only the second would be
// settled wrongly by the other copy's older record.
std::optional<SlotRecord> readSlotImage(std::string_view image, std::string& why) {
    if (image.size() != 2 * kSlotCopyBytes) {
        why = "not the size of a journal slot";
        return std::nullopt;
    }
    std::optional<SlotRecord> newest;
    for (std::size_t copy = 0; copy < 2; ++copy) {
        const std::string_view bytes = image.substr(copy * kSlotCopyBytes, kSlotCopyBytes);
        std::string copyWhy;
        auto record = decodeSlotRecord(bytes, &copyWhy);
        if (!record && !neverWritten(bytes)) {
            why = "a copy of the slot does not read back: " + copyWhy;
            return std::nullopt;
        }
        if (record && (!newest || record->generation > newest->generation)) newest = std::move(record);
    }
    if (!newest) why = "neither copy of the slot was written";
    return newest;
}

}  // namespace

std::optional<std::string> encodeJournalEntry(const JournalEntry& entry) {
    return encode(entry, kFormatVersion);
}

std::optional<JournalEntry> decodeJournalEntry(std::string_view text, std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<JournalEntry> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    const json stored = json::parse(text, nullptr, false);
    if (stored.is_discarded()) return refuse("not JSON: truncated or damaged");
    if (!stored.is_object()) return refuse("not a journal entry");
    const auto version = stored.find("version");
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
    const std::string_view header = copy.substr(kSlotMagic.size(), kSlotHeaderBytes - kSlotMagic.size());
    if (header[16] != ' ' || header[16 + 1 + 64] != ' ' || header.back() != '\n')
        return refuse("not a journal slot");
    const std::string_view generation = header.substr(0, 16);
    const std::string_view digest = header.substr(17, 64);
    const auto generationValue = parseHex<std::uint64_t>(generation);
    const auto length = parseHex<std::size_t>(header.substr(17 + 64 + 1, 4));
    if (!generationValue || !length || kSlotHeaderBytes + *length > kSlotCopyBytes)
        return refuse("not a journal slot");
    const std::string_view body = copy.substr(kSlotHeaderBytes, *length);
    const auto expected = slotDigest(generation, body);
    if (!expected || *expected != digest || fixedHex(*generationValue, 16) != generation)
        return refuse("its digest does not match: torn or damaged");
    if (copy.find_first_not_of('\0', kSlotHeaderBytes + *length) != std::string_view::npos)
        return refuse("not in the form the journal writes");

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

bool isEarlierFormName(std::string_view name) {
    return std::ranges::any_of(kSuffixes, [name](std::string_view suffix) {
        return name.size() > suffix.size() && name.ends_with(suffix) &&
               isId(name.substr(0, name.size() - suffix.size()));
    });
}

EarlierForms::EarlierForms(EarlierForms&& other) noexcept
    : attempts(std::move(other.attempts)),
      approvals(std::move(other.approvals)),
      spent(std::move(other.spent)),
      damaged(std::move(other.damaged)),
      locks(std::exchange(other.locks, {})) {}

EarlierForms& EarlierForms::operator=(EarlierForms&& other) noexcept {
    if (this != &other) {
        close();
        attempts = std::move(other.attempts);
        approvals = std::move(other.approvals);
        spent = std::move(other.spent);
        damaged = std::move(other.damaged);
        locks = std::exchange(other.locks, {});
    }
    return *this;
}

EarlierForms::~EarlierForms() {
    close();
}

void EarlierForms::close() {
    for (const int fd : locks) {
        ::flock(fd, LOCK_UN);  // explicitly: a child of fork() may share the open file
        ::close(fd);
    }
    locks.clear();
}

EarlierForms EarlierForms::read(const fs::path& directory) {
    EarlierForms found;
    // The files of each id, by suffix.
    std::map<std::string, std::vector<std::string_view>> ids;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (const std::string_view suffix : kSuffixes) {
            if (name.size() > suffix.size() && name.ends_with(suffix) &&
                isId(std::string_view(name).substr(0, name.size() - suffix.size())))
                ids[name.substr(0, name.size() - suffix.size())].push_back(suffix);
        }
    }
    const auto fileOf = [&](const std::string& id, std::string_view suffix) {
        return directory / (id + std::string(suffix));
    };
    const auto has = [](const std::vector<std::string_view>& suffixes, std::string_view suffix) {
        return std::ranges::find(suffixes, suffix) != suffixes.end();
    };
    // Takes the lock of `path`, kept until the value goes; false when an earlier process holds it.
    const auto lock = [&](const fs::path& path, int fd) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !isLinked(fd, path)) {
            ::close(fd);
            return false;
        }
        found.locks.push_back(fd);
        return true;
    };
    // The whole of a regular file, or none with the reason in `why`.
    const auto readAll = [](int fd, std::string& text, std::string& why, const fs::path& path) {
        return readSmallFile(fd, path, text, why);
    };
    // The entry an entry or approval file holds, or none with the reason in `why`.
    const auto readEntryFile = [&](const fs::path& path, std::string& why) -> std::optional<JournalEntry> {
        const int fd = openRegular(path, O_RDONLY, why);
        if (fd < 0) return std::nullopt;
        const Descriptor file(fd);
        std::string text;
        if (!readAll(fd, text, why, path)) return std::nullopt;
        return decodeJournalEntry(text, &why);
    };

    for (const auto& [id, suffixes] : ids) {
        std::string why;
        if (has(suffixes, kSlotSuffix)) {
            const fs::path path = fileOf(id, kSlotSuffix);
            const int fd = openRegular(path, O_RDWR, why);
            if (fd < 0) {
                found.damaged.emplace_back(path, why);
                continue;
            }
            if (!lock(path, fd)) continue;  // in use by an earlier process
            std::string image;
            std::optional<SlotRecord> record;
            if (readAll(fd, image, why, path)) record = readSlotImage(image, why);
            if (!record) {
                found.damaged.emplace_back(path, why);
                continue;
            }
            if (record->entry) found.attempts.push_back({path.filename().string(), *record->entry});
            for (auto& order : record->approvals) found.approvals.push_back({std::move(order), {}});
            found.spent.push_back(path);
        }
        if (has(suffixes, kNewSlotSuffix)) {
            // A slot never put in place: nothing was sent from it.
            const fs::path path = fileOf(id, kNewSlotSuffix);
            const int fd = openRegular(path, O_RDONLY, why);
            if (fd >= 0 && lock(path, fd)) found.spent.push_back(path);
        }
        if (has(suffixes, kApprovalSuffix)) {
            const fs::path path = fileOf(id, kApprovalSuffix);
            const std::optional<JournalEntry> entry = readEntryFile(path, why);
            if (!entry) {
                found.damaged.emplace_back(path, why);
            } else {
                found.approvals.push_back({{entry->storeID, entry->orderNo}, entry->time});
                found.spent.push_back(path);
            }
        }
        if (has(suffixes, kEntrySuffix) || has(suffixes, kLockSuffix) || has(suffixes, kTemporarySuffix)) {
            const fs::path lockPath = fileOf(id, kLockSuffix);
            const int lockFd = openRegular(lockPath, O_RDWR | O_CREAT, why);
            if (lockFd < 0) {
                // Without its lock nobody may take the entry; it is reported, never moved blind.
                found.damaged.emplace_back(fileOf(id, kEntrySuffix), why);
                continue;
            }
            if (!lock(lockPath, lockFd)) continue;
            if (has(suffixes, kEntrySuffix)) {
                const fs::path path = fileOf(id, kEntrySuffix);
                const std::optional<JournalEntry> entry = readEntryFile(path, why);
                if (!entry) {
                    found.damaged.emplace_back(path, why);
                    continue;
                }
                found.attempts.push_back({path.filename().string(), *entry});
                found.spent.push_back(path);
            }
            // A temporary entry was never in place, so never sent; the lock goes last.
            if (has(suffixes, kTemporarySuffix)) found.spent.push_back(fileOf(id, kTemporarySuffix));
            found.spent.push_back(lockPath);
        }
    }
    return found;
}

void EarlierForms::removeMoved(const fs::path& directory) const {
    for (const auto& path : spent) ::unlink(path.c_str());
    const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

}  // namespace veltrane::internal
