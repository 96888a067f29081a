#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/Files.h"
#include "base/PendingFile.h"
#include "support/TestSupport.h"

namespace veltrane::internal {
namespace {

using test::TempDir;

std::size_t entriesIn(const std::filesystem::path& directory) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(PendingFile, LeavesNothingUnlessPlaced) {
    const TempDir dir;
    const auto destination = dir.write("settings", "old");
    {
        const PendingFile pending(destination, "new contents");
        EXPECT_TRUE(pending.error().empty());
        EXPECT_EQ(readWholeFile(pending.path()), "new contents");
        EXPECT_EQ(readWholeFile(destination), "old");
    }
    EXPECT_EQ(readWholeFile(destination), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(PendingFile, ReplaceKeepsTheDestinationsMode) {
    const TempDir dir;
    const auto destination = dir.write("settings", "old");
    std::filesystem::permissions(destination, std::filesystem::perms(0640));
    PendingFile pending(destination, "new");
    ASSERT_TRUE(pending.replace()) << pending.error();
    EXPECT_EQ(readWholeFile(destination), "new");
    EXPECT_EQ(modeOf(destination), 0640u);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(PendingFile, PlaceIfAbsentKeepsAFileAlreadyThere) {
    const TempDir dir;
    const auto fresh = dir.path() / "fresh";
    {
        PendingFile pending(fresh, "made");
        ASSERT_TRUE(pending.placeIfAbsent()) << pending.error();
    }
    EXPECT_EQ(readWholeFile(fresh), "made");
    EXPECT_EQ(modeOf(fresh), 0600u);  // the owner's alone

    const auto taken = dir.write("taken", "first");
    {
        PendingFile pending(taken, "second");
        EXPECT_FALSE(pending.placeIfAbsent());
        EXPECT_TRUE(pending.error().empty());
    }
    EXPECT_EQ(readWholeFile(taken), "first");
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(PendingFile, SaysWhyItCannotWrite) {
    PendingFile pending("/nonexistent-directory/settings", "x");
    EXPECT_FALSE(pending.error().empty());
    EXPECT_FALSE(pending.replace());
}

}  // namespace
}  // namespace veltrane::internal
