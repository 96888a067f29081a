#include "support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/ConsoleThread.h"
#include "configuration/ConfigurationCodec.h"
#include "veltrane/Bundle.h"

namespace veltrane::test {

TempDir::TempDir() {
    // mkdtemp's letters and digits: a name of decimal digits alone can read as a card number in logs.
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so afterwards the pattern holds the real
    // directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

ConsoleCapture::ConsoleCapture(console::Level level) {
    // The sink holds this object's address, which is why the class cannot be copied and the sink
    // must be replaced before the object goes. The lock lets lines arrive from several threads.
    previous_ = console::setSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
    previousLevel_ = console::setLevel(level);
}

ConsoleCapture::~ConsoleCapture() {
    console::setLevel(previousLevel_);
    console::setSink(std::move(previous_));
}

std::vector<std::string> ConsoleCapture::lines() const {
    internal::waitForConsoleLines();  // the I/O threads' lines still on their way
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ConsoleCapture::text() const {
    std::string joined;
    // lines() locks and returns a copy, so the joining runs without the mutex and the sink is not
    // held up.
    for (const auto& line : lines()) joined.append(line).append("\n");
    return joined;
}

bool ConsoleCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

void expectCardDataMasked(const ConsoleCapture& console, const std::vector<std::string>& secrets) {
    // A value counts as unmasked when its first character is not an asterisk, an ampersand or
    // white space: "T14=2512" matches, while "T14=****" and an empty "T14=" do not.
    static const std::regex unmaskedValue(R"(\b(T13|T14|E01|T16|R34|R35|checktoken)=[^&\s*][^&\s]*)");
    // A check token can be printed without its key too: the token's own line, a value of its own.
    static const std::regex checkToken(R"(\b[0-9a-f]{40}\b)");
    const auto lines = console.lines();
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // What a failure shows is redacted itself: test output never carries card data either.
        std::string shown = std::regex_replace(lines[n], unmaskedValue, "$1=<in clear>");
        shown = std::regex_replace(shown, checkToken, "<check token in clear>");
        for (const auto& secret : secrets) {
            if (secret.empty()) continue;  // found everywhere, replaced for ever
            for (std::size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at)) {
                shown.replace(at, secret.size(), "<card data in clear>");
            }
        }
        // All three replacements end in "in clear>", so one search finds any of them. The line
        // number shown counts from 1.
        EXPECT_EQ(shown.find("in clear>"), std::string::npos) << "console line " << n + 1 << ": " << shown;
    }
}

std::string encryptedConfiguration(std::string_view merchantsJson) {
    return internal::configurationFileText(merchantsJson, internal::configurationKeyInUse());
}

TransportScope::TransportScope(http::Timeouts timeouts)
    : previous_(http::installTransport(std::make_shared<http::CurlTransport>(timeouts))) {}

TransportScope::~TransportScope() {
    http::installTransport(std::move(previous_));
}

}  // namespace veltrane::test
