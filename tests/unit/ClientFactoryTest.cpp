/*
 * Checks which client makeClient() returns: a plain one by default, or whatever the installed
 * ClientFactoryScope makes. Scopes nest, the innermost one counts, and the end of a scope brings
 * the previous factory back. The tests tell clients apart by someProperty, and an empty main
 * bundle keeps a real configuration out of them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/TestSupport.h"
#include "veltrane/ClientFactory.h"
#include "veltrane/Veltrane.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

class MarkedClient : public Veltrane {
public:
    MarkedClient() : Veltrane("marked") {}
};

TEST(ClientFactory, TheDefaultIsAPlainClientThatLoadsTheConfiguration) {
    const test::TempDir empty;
    const test::MainBundleScope bundle(empty.path());
    const auto client = makeClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->someProperty, "Veltrane");
    EXPECT_EQ(client->confErrorCode, codes::kNoConfiguration);
}

TEST(ClientFactory, AnInstalledFactoryMakesEveryClientUntilItsScopeEnds) {
    const test::TempDir empty;
    const test::MainBundleScope bundle(empty.path());
    int made = 0;
    {
        const ClientFactoryScope scope([&made]() -> std::unique_ptr<Veltrane> {
            ++made;
            return std::make_unique<MarkedClient>();
        });
        EXPECT_EQ(makeClient()->someProperty, "marked");
        // The temporary client lives to the end of this statement, so the cast pointer is still
        // valid when compared.
        EXPECT_NE(dynamic_cast<MarkedClient*>(makeClient().get()), nullptr)
            << "a subclass, not a copy of one";
        EXPECT_EQ(made, 2);
        {
            // Hides the outer factory while it lasts, so the counter stays at 2 here and reaches 3
            // with the call after this block.
            const ClientFactoryScope nullFactory([] { return std::unique_ptr<Veltrane>(); });
            EXPECT_EQ(makeClient()->someProperty, "Veltrane")
                << "a factory that gives none yields a plain client";
        }
        EXPECT_EQ(makeClient()->someProperty, "marked");
    }
    EXPECT_EQ(makeClient()->someProperty, "Veltrane");
    EXPECT_EQ(made, 3);
}

TEST(ClientFactory, ClientsStartWithTheInstalledDefaultClock) {
    const test::TempDir empty;
    const test::MainBundleScope bundle(empty.path());
    const std::chrono::system_clock::time_point fixed{std::chrono::seconds(1797782399)};
    // Clients take the default clock when they are made, so it is installed before makeClient().
    const test::DefaultClockScope clock([fixed] { return fixed; });
    EXPECT_EQ(makeClient()->now(), fixed);
}

}  // namespace
}  // namespace veltrane
