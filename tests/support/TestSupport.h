#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veltrane/Bundle.h"
#include "veltrane/Scoped.h"
#include "veltrane/Veltrane.h"
#include "veltrane/console.h"
#include "veltrane/http/Transport.h"

namespace veltrane::test {

// Timeouts for tests that make exchanges time out: short, with room for a loaded machine to answer
// the exchanges that must not time out.
inline constexpr http::Timeouts kShortTimeouts{std::chrono::milliseconds(1000),
                                               std::chrono::milliseconds(4000)};

// Installs a CurlTransport with `timeouts` for one test and restores the previous one at scope end.
class TransportScope {
public:
    explicit TransportScope(http::Timeouts timeouts = kShortTimeouts);
    ~TransportScope();
    TransportScope(const TransportScope&) = delete;
    TransportScope& operator=(const TransportScope&) = delete;

private:
    std::shared_ptr<http::Transport> previous_;
};

// Installs `clock` as the clock that new clients start with for one test, and restores the previous
// one at scope end.
class DefaultClockScope : public Scoped<Veltrane::Clock> {
public:
    explicit DefaultClockScope(Veltrane::Clock clock)
        : Scoped(&Veltrane::installDefaultClock, std::move(clock)) {}
};

// A fresh directory under the system's temp dir, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `contents` to `name` in the directory and returns the file's path.
    std::filesystem::path write(std::string_view name, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// Collects every console line of `level` and below while alive (debug: every line the SDK can
// print); the previous sink and level come back at scope end.
class ConsoleCapture {
public:
    explicit ConsoleCapture(console::Level level = console::Level::debug);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const;
    // Every line joined with "\n".
    std::string text() const;
    bool contains(std::string_view needle) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    console::Sink previous_;
    console::Level previousLevel_;
};

// Fails the test when a line of `console` shows card data in clear: one of `secrets` (card numbers,
// tokens: long enough not to turn up by chance) anywhere, a value of the card number, expiry,
// security code, token and check token keys (T13, T14, E01, T16, R34, R35, checktoken) that is not
// masked, or a check token itself (40 lower-case hex digits standing alone).
void expectCardDataMasked(const ConsoleCapture& console, const std::vector<std::string>& secrets);

// The text of a ToolKitConf.json holding `merchantsJson`, encrypted under the build's key.
std::string encryptedConfiguration(std::string_view merchantsJson);

// Points the app's main bundle at a directory for one test and restores it at scope end.
class MainBundleScope : public Scoped<std::filesystem::path> {
public:
    explicit MainBundleScope(const std::filesystem::path& directory) : Scoped(&Bundle::setMain, directory) {}
};

}  // namespace veltrane::test
