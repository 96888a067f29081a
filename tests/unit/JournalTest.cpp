// The recovery journal on the disk: durable entries, a strict reader, one holder per entry.
#include "journal/Journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "support/TestSupport.h"
#include "veltrane/Veltrane.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using internal::Journal;
using internal::JournalHold;

// The time is fixed, so the encoded text and its digest are the same on every run. The state and
// the redirected flag keep their defaults, which are stored as "sent" and false; the altered-entry
// cases below search for those texts.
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

// A directory that does not exist gives an empty list, because the error_code form does not throw.
// Directory order is unspecified, so the names are sorted before tests compare them.
std::vector<std::string> filesIn(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(directory, error)) names.push_back(file.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Keeps the permission bits and drops the file type. If stat failed, the zeroed status gives 0
    // after the reported failure.
    return status.st_mode & 0777;
}

TEST(JournalEntryForm, EveryFieldComesBackAsWritten) {
    // Quotes, a backslash, a newline and a tab need escaping in JSON, "=" and "&" separate fields
    // in request texts, and the non-ASCII characters must pass as UTF-8.
    JournalEntry unusual = sampleEntry("订单 \"7\"\\\n\t=&");
    unusual.storeID.clear();
    unusual.currency = "é";
    // The epoch itself, so a time of zero is not mistaken for a missing one.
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
    // 0xff cannot occur in UTF-8. The encoder gives nothing rather than a text with a replacement
    // character, which would name another order.
    JournalEntry entry = sampleEntry("A-\xff");
    EXPECT_FALSE(internal::encodeJournalEntry(entry));
}

TEST(JournalEntryForm, TheStoredTextHoldsTheOrderAndTheTime) {
    const auto text = internal::encodeJournalEntry(sampleEntry());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"orderNo\": \"A-1\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"time\": \"2031-05-17T09:41:07Z\""), std::string::npos) << *text;
    // The decoder refuses a text without this last newline, so it also marks the entry as
    // complete.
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
    // The text is spelled out here because the encoder now writes version 2. Version 1 has no
    // state and no redirected flag, and both must read back as the defaults that sampleEntry
    // carries.
    const auto decoded = internal::decodeJournalEntry(stored, &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(*decoded, sampleEntry());
}

// Replaces the first `from` in `text` by `to`; the case fails when there is none.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Without this guard, replace would throw for a text that was not found and hide the failure
    // reported above.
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
    // Runs from the empty text to the one that lacks just the final newline, so every proper
    // prefix is tried.
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        std::string why;
        EXPECT_FALSE(internal::decodeJournalEntry(std::string_view(text).substr(0, length), &why));
        EXPECT_FALSE(why.empty());
    }
}

// Gives each test a journal directory of its own, with helpers to write entries in the present
// form and in the earlier one. Holds are returned to the test, which decides by their lifetime
// whether an entry counts as in use.
class JournalDirectory : public ::testing::Test {
protected:
    // Two levels below the temporary directory, so the first write has to make both "data" and
    // "veltrane".
    fs::path directory() const { return temp_.path() / "data" / "veltrane"; }
    // Each call makes a new Journal on the same path, so what a test writes through one object it
    // reads back through another.
    Journal journal() const { return Journal(directory()); }

    // The caller must keep the returned hold for as long as the entry is to stay locked. A
    // discarded hold lets go at once and leaves the entry in place, as after a process that died;
    // the racing tests below depend on that. If the write failed, value() throws after the
    // reported failure.
    JournalHold write(const JournalEntry& entry = sampleEntry()) const {
        std::string error;
        auto hold = journal().write(entry, &error);
        EXPECT_TRUE(hold) << error;
        return std::move(hold).value();
    }

    // An entry as the journal's earlier form left it: "<id>.entry", no lock. Its id.
    std::string writeEarlierForm(const JournalEntry& entry, std::string id = std::string(32, 'e')) const {
        fs::create_directories(directory());
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement.
        std::ofstream(directory() / (id + ".entry"), std::ios::binary)
            << internal::encodeJournalEntry(entry).value();
        return id;
    }

    test::TempDir temp_;
};

TEST_F(JournalDirectory, AnEntryIsInPlaceMode600InADirectoryMade700) {
    JournalHold hold = write();
    EXPECT_EQ(modeOf(directory()), 0700u);
    EXPECT_EQ(modeOf(directory().parent_path()), 0700u);
    EXPECT_EQ(filesIn(directory()), std::vector<std::string>{hold.file().filename()}) << "the entry's slot";
    EXPECT_EQ(modeOf(hold.file()), 0600u);
    // peek reads the entry although the hold is still alive, so unlike claim it does not need the
    // lock.
    EXPECT_EQ(journal().peek(hold.file().stem().string()), sampleEntry());
}

TEST_F(JournalDirectory, AHeldEntryCannotBeClaimedUntilItsHolderLetsGo) {
    // An optional, so that reset() can end the hold in the middle of the test.
    std::optional<JournalHold> hold = write();
    const auto ids = journal().ids();
    ASSERT_EQ(ids.size(), 1u);

    Journal::ClaimFailure failure{};
    // The second Journal is in the same process as the holder and is refused all the same, so the
    // lock also works between threads.
    EXPECT_FALSE(journal().claim(ids[0], &failure));
    EXPECT_EQ(failure, Journal::ClaimFailure::held);

    hold.reset();  // the process that wrote it is gone
    auto claim = journal().claim(ids[0]);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(claim->entry) << claim->damage;
    EXPECT_EQ(*claim->entry, sampleEntry());
    // The claim is a hold itself: reading the entry does not release it, and a second claim fails
    // until the first ends.
    EXPECT_FALSE(journal().claim(ids[0], &failure));
    EXPECT_EQ(failure, Journal::ClaimFailure::held);

    EXPECT_TRUE(claim->hold.remove());
    EXPECT_TRUE(journal().ids().empty());
    EXPECT_FALSE(journal().claim(ids[0], &failure));
    // "held" means try later, "gone" means that nothing is left to recover; a caller can tell the
    // two apart.
    EXPECT_EQ(failure, Journal::ClaimFailure::gone);
    EXPECT_EQ(filesIn(directory()).size(), 1u) << "the free slot, and nothing else";
}

TEST_F(JournalDirectory, ARemovedEntrysSlotIsTheNextEntrys) {
    JournalHold first = write(sampleEntry("A-1"));
    JournalHold second = write(sampleEntry("A-2"));
    EXPECT_NE(first.file(), second.file()) << "two entries held at once, two slots";
    EXPECT_EQ(journal().ids().size(), 2u);
    const fs::path freed = first.file();
    // The first argument is the optional error text. With false as the second, the torn-write test
    // below treats the removal as not flushed to the disk.
    EXPECT_TRUE(first.remove(nullptr, false));
    ASSERT_EQ(journal().ids().size(), 1u);
    // An id is the file's name without its extension. Freed slots are not listed, so one id
    // remains while two files exist.
    EXPECT_EQ(journal().ids()[0] + ".slot", second.file().filename());

    JournalHold third = write(sampleEntry("A-3"));
    EXPECT_EQ(third.file(), freed);
    EXPECT_EQ(journal().peek(freed.stem().string()), sampleEntry("A-3")) << "the new attempt only";
    EXPECT_TRUE(second.remove());
    EXPECT_TRUE(third.remove());
    EXPECT_TRUE(journal().ids().empty());
    // Three entries used two slots: a file is kept when its entry is removed, so the directory
    // grows with the entries held at once and not with their total.
    EXPECT_EQ(filesIn(directory()).size(), 2u);
}

TEST_F(JournalDirectory, AnAnsweredApprovalBecomesItsOrdersMarkerAndNothingElse) {
    JournalHold hold = write(sampleEntry("A-1"));
    const JournalEntry answered = answeredEntry();
    // An entry merely sent is no approval; the order counts as approved from the update to
    // answered onwards.
    EXPECT_FALSE(journal().approved("SHOP-1", "A-1"));
    ASSERT_TRUE(hold.update(answered));
    EXPECT_EQ(journal().peek(hold.file().stem().string()), answered);
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1")) << "the app may see it now: never reversed";

    // Settling takes the entry out of ids() and leaves its order in approvals(), so recovery no
    // longer sees it but a later question about the order still gets a yes.
    ASSERT_TRUE(hold.becomeApproval(answered));
    EXPECT_TRUE(journal().ids().empty());
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    EXPECT_FALSE(journal().approved("SHOP-1", "A-2"));
    EXPECT_FALSE(journal().approved("SHOP-2", "A-1"));
    // The marker keeps the store and the order number alone. The amount, the time and the rest
    // compare equal to a default entry, so nothing else of the attempt was kept.
    JournalEntry marker;
    marker.storeID = "SHOP-1";
    marker.orderNo = "A-1";
    EXPECT_EQ(journal().approvals(), std::vector<JournalEntry>{marker});

    // The freed slot carries the marker through the attempts it holds next.
    JournalHold next = write(sampleEntry("B-1"));
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    EXPECT_TRUE(next.remove(nullptr, false));
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    EXPECT_EQ(filesIn(directory()).size(), 1u);

    // Markers stay until they are removed by name; neither writing nor removing other entries in
    // the slot drops them.
    journal().removeApproval(marker);
    EXPECT_FALSE(journal().approved("SHOP-1", "A-1"));
    EXPECT_TRUE(journal().approvals().empty());
}

// A crash tears a slot's write at any byte: the slot reads back as the record before, or, for a
// write over a free record (which may not have been durable), as the last record that held an
// entry. Never a state the attempts did not have, never two attempts mixed.
TEST_F(JournalDirectory, ASlotWriteTornAtAnyByteReadsBackAsADurableRecord) {
    const JournalEntry answered = answeredEntry();
    std::optional<JournalHold> hold = write(sampleEntry("A-1"));
    const fs::path file = hold->file();
    const std::string id = file.stem();
    const auto bytes = [&] { return internal::readWholeFile(file).value(); };
    // One write to the slot. If it is torn, the slot must read as it did before the write or as
    // the fallback, and no other result passes.
    struct Step {
        const char* name;
        std::function<bool()> write;
        bool flushed;
        std::optional<JournalEntry> fallback;  // what a torn write falls back to, besides the record before
    };
    const Step steps[] = {
        {"answered", [&] { return hold->update(answered); }, true, sampleEntry("A-1")},
        {"approval settled", [&] { return hold->becomeApproval(answered); }, false, answered},
        {"the next attempt over the free record",
         [&] {
             // The new entry has to land in the same slot, or the bytes compared below would
             // belong to a file that this step did not change.
             hold = write(sampleEntry("B-1"));
             return hold->file() == file;
         },
         true, answered},
        {"declined, settled", [&] { return hold->remove(nullptr, false); }, false, sampleEntry("B-1")},
    };
    // The torn images go to a directory of their own, under the same file name, so the live slot
    // and its lock are not disturbed.
    const fs::path torn = temp_.path() / "torn";
    fs::create_directories(torn);
    const auto read = [&](const std::string& image) {
        std::ofstream(torn / file.filename(), std::ios::binary | std::ios::trunc) << image;
        return Journal(torn).peek(id);
    };
    // Kept apart from "before", because a write that was not flushed may be visible to this
    // process and still be lost in a crash.
    std::string durable = bytes();  // the slot as the disk has it for sure
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string before = bytes();
        ASSERT_TRUE(step.write());
        const std::string after = bytes();
        // A slot file holds two copies, and a write changes one of them. If the first is
        // unchanged, the write went to the second, at offset kSlotCopyBytes; otherwise to the
        // first, at 0.
        const std::size_t copy =
            after.compare(0, internal::kSlotCopyBytes, before, 0, internal::kSlotCopyBytes) == 0
                ? internal::kSlotCopyBytes
                : 0;
        // The written length, without the zeros that fill the copy. If the second copy's last byte
        // other than zero is at kSlotCopyBytes + 99, this gives 100. Tearing within the zeros is
        // not tried.
        const std::size_t written =
            after.find_last_not_of('\0', copy + internal::kSlotCopyBytes - 1) + 1 - copy;
        // The write torn at each byte, over the slot as it was, and over what the disk surely had
        // (a write not flushed before it lost).
        for (const std::string& base : {before, durable}) {
            // Read for each base, since "before" and "durable" can hold different records.
            const auto recordBefore = read(base);
            for (std::size_t length = 0; length < written; ++length) {
                std::string image = base;
                // Puts the first bytes of the new copy over the old ones and leaves the rest, as a
                // write that stopped there would.
                image.replace(copy, length, after, copy, length);
                const auto found = read(image);
                ASSERT_TRUE(found == recordBefore || found == step.fallback) << "torn at " << length;
                // A torn "answered" may read back as the sent entry, before any approval. From the
                // next step on, the approval is already durable, and no tear may lose it, even
                // when the slot holds B-1.
                if (std::string_view(step.name) != "answered") {
                    EXPECT_TRUE(Journal(torn).approved("SHOP-1", "A-1")) << "torn at " << length;
                }
            }
        }
        // After "approval settled" this stays at the answered record, so the next attempt is also
        // torn over a disk that never received the free record.
        if (step.flushed) durable = after;
    }
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    EXPECT_TRUE(journal().ids().empty());
}

// A slot this process freed is taken again without a look through the directory, but only while it
// is still free: another process (here a child of fork(), which shares the open slot) may have used
// it meanwhile, and still hold it or have died leaving its entry there.
TEST_F(JournalDirectory, AFreedSlotIsTakenAgainOnlyWhileNoOtherProcessHasIt) {
    ASSERT_TRUE(write(sampleEntry("A-1")).remove(nullptr, false));  // freed, kept open

    // Two pipes set the order: the child reports on one that it holds its entry, then waits on the
    // other until the parent has made its checks.
    std::array<int, 2> toParent{};
    std::array<int, 2> toChild{};
    ASSERT_EQ(::pipe(toParent.data()), 0);
    ASSERT_EQ(::pipe(toChild.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto hold = journal().write(sampleEntry("C-1"));
        char byte = hold ? 'y' : 'n';
        // The read blocks, so the child stays alive and holding. _exit then runs no destructors,
        // which leaves the entry in the slot while the kernel drops the lock.
        if (::write(toParent[1], &byte, 1) != 1 || ::read(toChild[0], &byte, 1) != 1) ::_exit(2);
        ::_exit(hold ? 0 : 1);  // dies holding its entry
    }
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // A single id, because the parent's own entry was removed before the fork.
    const std::vector<std::string> childsOnly = journal().ids();
    ASSERT_EQ(childsOnly.size(), 1u);
    const fs::path childs = directory() / (childsOnly[0] + ".slot");
    std::optional<JournalHold> whileHeld = write(sampleEntry("P-1"));
    EXPECT_NE(whileHeld->file(), childs) << "held by the child";
    Journal::ClaimFailure failure{};
    // The parent has just passed over a slot that it shares with the child as an open file. This
    // claim would succeed if doing so had released the child's lock.
    EXPECT_FALSE(journal().claim(childsOnly[0], &failure)) << "the child's lock let go";
    EXPECT_EQ(failure, Journal::ClaimFailure::held);
    // Any byte will do; it ends the child's wait.
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

    ASSERT_TRUE(whileHeld->remove(nullptr, false));
    whileHeld.reset();
    // The lock is free now, so the child's entry is the sole reason to leave its slot alone.
    // Written twice, because each removal offers this process a freed slot again.
    for (const auto* orderNo : {"P-2", "P-3"}) {
        JournalHold next = write(sampleEntry(orderNo));
        EXPECT_NE(next.file(), childs) << "the entry the child left";
        EXPECT_TRUE(next.remove(nullptr, false));
    }
    EXPECT_EQ(journal().peek(childs.stem().string()), sampleEntry("C-1"));
    EXPECT_EQ(journal().ids(), childsOnly);
}

// An approval is answered in the slot its entry took; a slot with room for the entry sent but not
// for its answer would make the approval lose its order's marker.
TEST_F(JournalDirectory, AnEntryTakesOnlyASlotWithRoomForItsAnswer) {
    // A free slot carrying one marker so long that the sent entry only just fits beside it.
    std::vector<internal::ApprovedOrder> carried;
    // Lengthens the marker until the sent entry no longer fits, so "carried" ends as the longest
    // that does. encodeSlotRecord returns nothing when a record is too big for a copy.
    for (std::size_t length = 3000;; ++length) {
        const std::vector<internal::ApprovedOrder> longer{{"SHOP-9", std::string(length, 'x')}};
        if (!internal::encodeSlotRecord({7, sampleEntry("A-1"), longer})) break;
        carried = longer;
    }
    ASSERT_FALSE(carried.empty());
    // Makes sure of the premise: the answered form, which also has a return code, does not fit
    // where the sent form does.
    ASSERT_FALSE(internal::encodeSlotRecord({7, answeredEntry("A-1"), carried}));
    const std::string id(32, 'f');
    fs::create_directories(directory());
    // A free slot made by hand: the first copy has the marker and no entry, the second is all
    // zeros. Its name is 32 digits long, as an id must be to be found.
    std::ofstream(directory() / (id + ".slot"), std::ios::binary)
        << internal::encodeSlotRecord({6, std::nullopt, carried}).value()
        << std::string(internal::kSlotCopyBytes, '\0');

    JournalHold hold = write(sampleEntry("A-1"));
    EXPECT_NE(hold.file().stem(), id);
    // The slot was chosen before the answer was known, so both later writes must fit into it.
    ASSERT_TRUE(hold.update(answeredEntry("A-1")));
    ASSERT_TRUE(hold.becomeApproval(answeredEntry("A-1")));
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    // The slot that was passed over still counts for its own marker.
    EXPECT_TRUE(journal().approved("SHOP-9", carried[0].orderNo));
}

// Approvals a slot keeps until recovery pile up: once a slot has no room for an entry beside them,
// the next entry goes to another slot, and every marker still counts.
TEST_F(JournalDirectory, ApprovalsBeyondASlotsRoomAreAllKept) {
    constexpr int kApprovals = 300;
    for (int i = 0; i < kApprovals; ++i) {
        const JournalEntry answered = answeredEntry("M-" + std::to_string(i));
        // The hold ends with each round, so the next write may use the same slot again as long as
        // it has room.
        JournalHold hold = write(sampleEntry(answered.orderNo));
        ASSERT_TRUE(hold.update(answered));
        ASSERT_TRUE(hold.becomeApproval(answered));
    }
    const std::size_t slots = filesIn(directory()).size();
    // More than one shows that a slot did fill up and the test reached that case; fewer than 10
    // shows that 300 approvals share slots.
    EXPECT_GT(slots, 1u);
    EXPECT_LT(slots, 10u) << "a slot for each approval";
    EXPECT_TRUE(journal().ids().empty());
    const auto markers = journal().approvals();
    EXPECT_EQ(markers.size(), static_cast<std::size_t>(kApprovals));
    // Every 37th order is enough here, nine in all, as the count above covers the rest.
    for (int i = 0; i < kApprovals; i += 37)
        EXPECT_TRUE(journal().approved("SHOP-1", "M-" + std::to_string(i)));
    for (const auto& marker : markers) journal().removeApproval(marker);
    EXPECT_TRUE(journal().approvals().empty());
    // Removing the markers empties the slots without deleting their files.
    EXPECT_EQ(filesIn(directory()).size(), slots);
}

TEST_F(JournalDirectory, AnEntryOfTheEarlierFormIsClaimedAndSettledAsBefore) {
    const JournalEntry answered = answeredEntry();
    // The ids are chosen so that "a" sorts before "b", the order in which ids() is expected to
    // list them.
    const std::string approvedId = writeEarlierForm(answered, std::string(32, 'a'));
    const std::string declinedId = writeEarlierForm(sampleEntry("A-2"), std::string(32, 'b'));
    EXPECT_EQ(journal().ids(), (std::vector<std::string>{approvedId, declinedId}));
    EXPECT_TRUE(journal().strangers().empty());

    auto approved = journal().claim(approvedId);
    ASSERT_TRUE(approved && approved->entry);
    EXPECT_EQ(*approved->entry, answered);
    // In the earlier form the marker is a file of its own, ending in ".approved", and it keeps the
    // whole answered entry. That is why approvals() returns "answered" below and not a bare store
    // and order.
    EXPECT_TRUE(approved->hold.becomeApproval(answered));
    auto declined = journal().claim(declinedId);
    ASSERT_TRUE(declined && declined->entry);
    EXPECT_EQ(*declined->entry, sampleEntry("A-2"));
    EXPECT_TRUE(declined->hold.remove());

    EXPECT_TRUE(journal().ids().empty());
    EXPECT_TRUE(journal().approved("SHOP-1", "A-1"));
    EXPECT_EQ(journal().approvals(), std::vector<JournalEntry>{answered}) << "the marker of the earlier form";
    const auto files = filesIn(directory());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(".approved")) << files[0];
    journal().removeApproval(answered);
    // Here removal deletes the file, while a slot would stay for the next entry.
    EXPECT_TRUE(filesIn(directory()).empty());
}

TEST_F(JournalDirectory, AnEntryInADirectoryMadeReadOnlyIsTakenNotDamaged) {
    std::string id;
    {
        JournalHold hold = write();
        // The hold ends with this block, so the entry can be claimed in the child.
        id = hold.file().stem();
    }
    // A read-only mount of the directory, in a child of its own mount namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new mount namespace, made private before the bind mount, keeps the read-only mount
        // from reaching the parent. Without the rights for it the child exits with 77, which the
        // parent turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(directory().c_str(), directory().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, directory().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
        auto claim = journal().claim(id);
        // The entry can still be read and claimed here. What fails is its removal, and that must
        // be reported and not pass as done. The exit codes 1 to 3 tell which check failed.
        if (!claim || !claim->entry) ::_exit(1);
        std::string error;
        if (claim->hold.remove(&error) || error.find("cannot remove") == std::string::npos) ::_exit(2);
        Journal::ClaimFailure failure{};
        // Without a lock it cannot make, nobody can take an entry: said so, not damage.
        if (journal().claim(std::string(32, 'c'), &failure) || failure != Journal::ClaimFailure::readOnly)
            ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here for a read-only directory";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Back on the writable directory the entry is still listed, so a later recovery can settle it.
    EXPECT_EQ(journal().ids(), std::vector<std::string>{id});
}

TEST_F(JournalDirectory, LeftoversOfAnEntryNeverInPlaceAreCleared) {
    // A process died while writing (before the rename: nothing was sent), or after its removal.
    fs::create_directories(directory());
    const std::string id(32, 'a');
    std::ofstream(directory() / (id + ".tmp")) << "{\"stor";
    std::ofstream(directory() / (std::string(32, 'b') + ".lock"));
    std::ofstream(directory() / "notes.txt") << "not the journal's";
    // Leftovers are listed like entries, since the name alone does not tell whether an entry is
    // behind it; claim finds out.
    EXPECT_EQ(journal().ids(), (std::vector<std::string>{id, std::string(32, 'b')}));
    // ids() is called once and its result kept for the whole loop, so the files that claim deletes
    // do not disturb the iteration.
    for (const auto& each : journal().ids()) {
        Journal::ClaimFailure failure{};
        EXPECT_FALSE(journal().claim(each, &failure));
        EXPECT_EQ(failure, Journal::ClaimFailure::gone);
    }
    // The failed claims did the clearing. A file whose name does not fit the journal is left
    // alone.
    EXPECT_EQ(filesIn(directory()), std::vector<std::string>{"notes.txt"});
}

TEST_F(JournalDirectory, AnEntryOfTheEarlierFormTruncatedAtAnyByteIsReportedAndLeftInPlace) {
    const std::string text = internal::encodeJournalEntry(sampleEntry()).value();
    const std::string id = writeEarlierForm(sampleEntry());
    const fs::path file = directory() / (id + ".entry");
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text.substr(0, length);
        // A damaged entry can be claimed: the result has a hold and a reason but no entry. The
        // hold ends with each round, or the next claim would report "held".
        auto claim = journal().claim(id);
        ASSERT_TRUE(claim);
        EXPECT_FALSE(claim->entry);
        EXPECT_FALSE(claim->damage.empty());
    }
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(JournalDirectory, AFileOfTheWrongSizeIsDamage) {
    const std::string earlier = writeEarlierForm(sampleEntry());
    // One MiB of spaces, far more than an entry takes, so the size alone gives it away.
    std::ofstream(directory() / (earlier + ".entry"), std::ios::trunc) << std::string(1 << 20, ' ');
    std::string slot;
    {
        JournalHold hold = write();
        slot = hold.file().stem();
    }
    // A slot file is two copies long. A third makes its size wrong although the entry in it is
    // unchanged, and that is enough to refuse it.
    fs::resize_file(directory() / (slot + ".slot"), 3 * internal::kSlotCopyBytes);
    for (const auto& [id, damage] : {std::pair{earlier, "larger"}, std::pair{slot, "size"}}) {
        auto claim = journal().claim(id);
        ASSERT_TRUE(claim);
        EXPECT_FALSE(claim->entry);
        EXPECT_NE(claim->damage.find(damage), std::string::npos) << claim->damage;
        EXPECT_TRUE(fs::exists(claim->hold.file())) << "the damaged file is the one reported";
    }
    auto both = std::vector<std::string>{slot, earlier};
    std::sort(both.begin(), both.end());
    // Damaged files stay listed, so each recovery meets them again until somebody deals with them.
    EXPECT_EQ(journal().ids(), both);
}

TEST_F(JournalDirectory, AnUnusableDirectoryFailsTheWriteAndLeavesNothing) {
    const fs::path file = temp_.write("plain-file", "x");
    std::string error;
    // The parent of this path is a plain file, so the directory cannot be made.
    EXPECT_FALSE(Journal(file / "veltrane").write(sampleEntry(), &error));
    EXPECT_NE(error.find("journal directory"), std::string::npos) << error;

    // 0xc3 starts a two-byte character whose second byte is missing, so the entry cannot be
    // encoded.
    JournalEntry notText = sampleEntry("A-\xc3");
    EXPECT_FALSE(journal().write(notText, &error));
    EXPECT_FALSE(error.empty());
    // A write that fails must leave no temporary file and no empty slot that looks like a
    // leftover.
    EXPECT_TRUE(filesIn(directory()).empty());
}

TEST_F(JournalDirectory, NoFileHoldsCardData) {
    VeltraneParams request;
    request.storeID = "SHOP-1";
    request.orderNo = "A-9";
    request.amount = "1500";
    request.currency = "TWD";
    request.transType = "1";
    request.creditCard = "4111111111111111";
    request.expiration = "2812";
    request.cvc = "987";
    request.trxToken = "TOKEN-5f3a9c";
    request.e60 = "delay:100";
    const std::string checkToken = Veltrane(std::string()).CreateSN(request);
    // The cvc has three digits, so a hexadecimal digest could contain it by chance. With the time
    // fixed below, that cannot come and go between runs.
    const std::vector<std::string> secrets = {request.creditCard, request.expiration, request.cvc,
                                              request.trxToken,   checkToken,         request.e60};

    // A fixed time: the entry's text, digest included, is the same on every run.
    JournalHold hold = write(internal::journalEntryFor(request, sampleEntry().time));
    const auto files = filesIn(directory());
    EXPECT_EQ(files.size(), 1u);
    for (const auto& name : files) {
        // Searches the raw bytes of the whole file, both copies included, and not just the decoded
        // entry.
        const std::string contents = internal::readWholeFile(directory() / name).value();
        for (const auto& secret : secrets) EXPECT_EQ(contents.find(secret), std::string::npos) << name;
    }
}

TEST_F(JournalDirectory, ThreadsRacingForOneEntryGetItOnce) {
    // The hold is a temporary and ends with this statement, so the entry is free before the
    // threads start.
    const std::string id = write().file().stem();
    std::atomic<int> claimed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // A losing thread may find the entry held or already gone, depending on timing; both
            // give no claim.
            if (auto claim = journal().claim(id)) {
                ++claimed;
                claim->hold.remove();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(claimed, 1);
    EXPECT_TRUE(journal().ids().empty());
}

// Several processes recover one directory at the same time: each entry is recovered by one of them.
TEST_F(JournalDirectory, ProcessesRacingForEntriesRecoverEachOnce) {
    constexpr int kEntries = 40;
    constexpr int kProcesses = 4;
    // Each hold is dropped at once, so the entries cannot share a slot: each stays in place and
    // the next needs another.
    for (int i = 0; i < kEntries; ++i) write(sampleEntry("R-" + std::to_string(i)));
    const fs::path log = temp_.path() / "recovered";

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // One line per entry, appended in one write each.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            for (const auto& id : journal().ids()) {
                auto claim = journal().claim(id);
                // Not an error: ids() was a snapshot, and another process may have taken the entry
                // since.
                if (!claim || !claim->entry) continue;
                const std::string line = claim->entry->orderNo + "\n";
                if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
                // Removed while still held. If the hold ended first, another process could claim
                // the same entry and log it a second time.
                if (!claim->hold.remove()) ::_exit(3);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::map<std::string, int> times;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) ++times[line];
    // The size shows that no entry was missed, the counts below that none was recovered twice.
    EXPECT_EQ(times.size(), static_cast<std::size_t>(kEntries));
    for (const auto& [orderNo, count] : times) EXPECT_EQ(count, 1) << orderNo;
    EXPECT_TRUE(journal().ids().empty());
}

TEST(JournalDefaultDirectory, TheUsersDataDirectory) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied, because the setenv calls below may invalidate what getenv returned. Afterwards the
    // old pointers serve just to tell "unset" from "empty".
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";
    const struct {
        const char* dataHome;  // null: unset
        const char* home;
        const char* expected;
    } cases[] = {
        {"/srv/data", "/home/ann", "/srv/data/veltrane"},
        {nullptr, "/home/ann", "/home/ann/.local/share/veltrane"},
        {"", "/home/ann", "/home/ann/.local/share/veltrane"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/veltrane"},  // not a base directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.dataHome) {
            ::setenv("XDG_DATA_HOME", c.dataHome, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        ::setenv("HOME", c.home, 1);
        // The data directory counts when it is an absolute path; when it is unset, empty or
        // relative, the path below the home directory is used.
        EXPECT_EQ(internal::defaultJournalDirectory(), fs::path(c.expected));
    }
    // Restores an unset variable as unset and not as empty, so later tests see the environment
    // they would have had.
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace veltrane
