// The journal's files of the earlier forms: a strict reader of what they held, and their move into
// the database once, each file removed only after the move committed.
#include "journal/EarlierForms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "journal/JournalDatabase.h"
#include "support/TestSupport.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

JournalEntry sampleEntry(std::string orderNo = "A-1") {
    JournalEntry entry;
    entry.storeID = "SHOP-1";
    entry.orderNo = std::move(orderNo);
    entry.amount = "1500";
    entry.currency = "TWD";
    entry.transType = "1";
    entry.time = std::chrono::sys_days(std::chrono::year(2031) / 5 / 17) + std::chrono::hours(9) +
                 std::chrono::minutes(41) + std::chrono::seconds(7);
    return entry;
}

// The attempt of `orderNo` once its approval was handed to the app.
JournalEntry answeredEntry(std::string orderNo = "A-1") {
    JournalEntry entry = sampleEntry(std::move(orderNo));
    entry.state = JournalState::answered;
    entry.retcode = "00";
    return entry;
}

TEST(JournalEntryForm, EveryFieldComesBackAsWritten) {
    JournalEntry unusual = sampleEntry("订单 \"7\"\\\n\t=&");
    unusual.storeID.clear();
    unusual.currency = "é";
    unusual.time = std::chrono::sys_days(std::chrono::year(1970) / 1 / 1);
    JournalEntry answered = answeredEntry();
    answered.redirected = true;
    for (const JournalEntry& entry : {sampleEntry(), unusual, answered}) {
        SCOPED_TRACE(entry.orderNo);
        const auto text = internal::encodeJournalEntry(entry);
        ASSERT_TRUE(text);
        std::string why;
        const auto decoded = internal::decodeJournalEntry(*text, &why);
        ASSERT_TRUE(decoded) << why;
        EXPECT_EQ(*decoded, entry);
    }
}

TEST(JournalEntryForm, AFieldThatIsNotUtf8IsNotStoredAltered) {
    JournalEntry entry = sampleEntry("A-\xff");
    EXPECT_FALSE(internal::encodeJournalEntry(entry));
}

TEST(JournalEntryForm, TheStoredTextHoldsTheOrderAndTheTime) {
    const auto text = internal::encodeJournalEntry(sampleEntry());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"orderNo\": \"A-1\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"time\": \"2031-05-17T09:41:07Z\""), std::string::npos) << *text;
    EXPECT_EQ(text->back(), '\n');
}

TEST(JournalEntryForm, AnEntryOfThePreviousVersionReadsBackAsSent) {
    // As the journal wrote them before entries said what the SDK had learnt.
    const std::string stored =
        "{\n  \"amount\": \"1500\",\n  \"currency\": \"TWD\",\n  \"orderNo\": \"A-1\",\n  \"sha256\": "
        "\"099aaa47b5ff14b202acbbd421e18a074b795dc9a62ca5baaeb619f9a86557cf\",\n  \"storeID\": \"SHOP-1\",\n "
        " "
        "\"time\": \"2031-05-17T09:41:07Z\",\n  \"transType\": \"1\",\n  \"version\": 1\n}\n";
    std::string why;
    const auto decoded = internal::decodeJournalEntry(stored, &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(*decoded, sampleEntry());
}

// Replaces the first `from` in `text` by `to`; the case fails when there is none.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(JournalEntryForm, AnAlteredOrForeignEntryIsRefused) {
    const std::string good = internal::encodeJournalEntry(sampleEntry()).value();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not json", "storeID=SHOP-1&orderNo=A-1\n"},
        {"an array", "[]\n"},
        {"amount altered", edited(good, "\"1500\"", "\"1501\"")},
        {"order number altered", edited(good, "\"A-1\"", "\"A-2\"")},
        {"digest altered", edited(good, "\"sha256\": \"", "\"sha256\": \"0")},
        {"another version", edited(good, "\"version\": 2", "\"version\": 3")},
        {"version as text", edited(good, "\"version\": 2", "\"version\": \"2\"")},
        {"the previous version with a state", edited(good, "\"version\": 2", "\"version\": 1")},
        {"state altered", edited(good, "\"sent\"", "\"answered\"")},
        {"a state the journal does not write", edited(good, "\"sent\"", "\"paid\"")},
        {"redirected as text", edited(good, "\"redirected\": false", "\"redirected\": \"false\"")},
        {"a field missing", edited(good, "\"currency\": \"TWD\",", "")},
        {"a field of another type", edited(good, "\"amount\": \"1500\"", "\"amount\": 1500")},
        {"a field added", edited(good, "{", "{\"cvc\": \"123\",")},
        {"a time that is no time", edited(good, "2031-05-17T09:41:07Z", "2031-02-30T09:41:07Z")},
        {"a local time", edited(good, "2031-05-17T09:41:07Z", "2031-05-17T09:41:07+01")},
        {"no final newline", good.substr(0, good.size() - 1)},
        {"spacing changed", edited(good, "\"amount\": ", "\"amount\":")},
        {"an escape the journal does not write", edited(good, "\"A-1\"", "\"\\u0041-1\"")},
        {"trailing text", good + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(internal::decodeJournalEntry(c.text, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(JournalEntryForm, AnEntryTruncatedAtAnyByteIsRefused) {
    const std::string text = internal::encodeJournalEntry(sampleEntry()).value();
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        std::string why;
        EXPECT_FALSE(internal::decodeJournalEntry(std::string_view(text).substr(0, length), &why));
        EXPECT_FALSE(why.empty());
    }
}

// A slot file as the earlier journal wrote it: `record` in its first copy, the second never written
// (or `second`).
std::string slotImage(const internal::SlotRecord& record, std::optional<std::string> second = std::nullopt) {
    std::string image = internal::encodeSlotRecord(record).value();
    image += second ? *second : std::string(internal::kSlotCopyBytes, '\0');
    return image;
}

std::string idOf(char digit) {
    return std::string(32, digit);
}

class EarlierFormsMove : public ::testing::Test {
protected:
    fs::path directory() const { return temp_.path(); }
    fs::path put(const std::string& name, const std::string& contents) const {
        return temp_.write(name, contents);
    }
    std::shared_ptr<internal::JournalDatabase> database() const {
        internal::JournalFailure failure;
        auto opened = internal::JournalDatabase::open(directory(), &failure);
        EXPECT_TRUE(opened) << failure.reason;
        return opened;
    }
    std::vector<std::string> orders() const {
        std::vector<std::string> found;
        for (const auto& attempt : database()->attempts()) found.push_back(attempt.entry.orderNo);
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> approved() const {
        std::vector<std::string> found;
        for (const auto& approval : database()->approvals()) found.push_back(approval.orderNo);
        return found;
    }

    test::TempDir temp_;
    test::ConsoleCapture console_;
};

TEST_F(EarlierFormsMove, EachFormIsMovedOnceAndItsFilesRemoved) {
    // An entry and its lock; a leftover being written; an approval marker; a slot holding an entry
    // and the markers it carried; a free slot with a marker; a slot never put in place.
    put(idOf('1') + ".entry", internal::encodeJournalEntry(sampleEntry("E-1")).value());
    put(idOf('1') + ".lock", "");
    put(idOf('2') + ".tmp", "{");
    put(idOf('3') + ".approved", internal::encodeJournalEntry(answeredEntry("M-1")).value());
    put(idOf('4') + ".slot", slotImage({3, answeredEntry("S-1"), {{"SHOP-1", "M-2"}, {"SHOP-2", "M-3"}}}));
    put(idOf('5') + ".slot", slotImage({8, std::nullopt, {{"SHOP-1", "M-4"}}}));
    put(idOf('6') + ".newslot", std::string(2 * internal::kSlotCopyBytes, '\0'));

    EXPECT_EQ(orders(), (std::vector<std::string>{"E-1", "S-1"}));
    EXPECT_EQ(approved(), (std::vector<std::string>{"M-1", "M-2", "M-4", "M-3"}));
    for (const auto& file : fs::directory_iterator(directory()))
        EXPECT_FALSE(internal::isEarlierFormName(file.path().filename().string())) << file.path();
    EXPECT_TRUE(console_.contains("journal of the earlier form moved into")) << console_.text();
    const auto moved = database()->attempts();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].entry, answeredEntry("S-1")) << "what was learnt is kept";

    // The same files again (as after a crash before they were removed): not moved twice.
    put(idOf('1') + ".entry", internal::encodeJournalEntry(sampleEntry("E-1")).value());
    EXPECT_TRUE(database()->unreadFiles().empty());
    EXPECT_EQ(orders(), (std::vector<std::string>{"E-1", "S-1"}));
}

TEST_F(EarlierFormsMove, ADamagedFileIsReportedAndLeftAndAHeldOneLeftToItsOwner) {
    const std::string entry = internal::encodeJournalEntry(sampleEntry("E-1")).value();
    const auto truncated = put(idOf('1') + ".entry", entry.substr(0, entry.size() / 2));
    // A slot whose newer copy is garbled: its older record would settle a long-settled order.
    std::string garbled = internal::encodeSlotRecord({9, sampleEntry("S-NEW"), {}}).value();
    garbled[200] ^= 0x20;
    const auto slot = put(idOf('2') + ".slot", slotImage({4, std::nullopt, {}}, garbled));
    const auto fifo = directory() / (idOf('3') + ".approved");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An earlier process still paying holds its entry's lock.
    put(idOf('4') + ".entry", internal::encodeJournalEntry(sampleEntry("E-HELD")).value());
    const auto lock = put(idOf('4') + ".lock", "");
    const int held = ::open(lock.c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const auto unread = database()->unreadFiles();
    std::vector<fs::path> files;
    for (const auto& [file, why] : unread) files.push_back(file);
    EXPECT_EQ(files, (std::vector<fs::path>{truncated, slot, fifo}));
    EXPECT_TRUE(orders().empty());
    for (const auto& file : {truncated, slot, fifo})
        EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_TRUE(fs::exists(directory() / (idOf('4') + ".entry")));

    ::close(held);  // that process has ended: its entry moves at the next look
    EXPECT_EQ(database()->unreadFiles().size(), 3u);
    EXPECT_EQ(orders(), (std::vector<std::string>{"E-HELD"}));
}

}  // namespace
}  // namespace veltrane
