#include "support/TestSupport.h"

#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/ConfigurationCodec.h"
#include "veltrane/Bundle.h"

namespace veltrane::test {

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("veltrane-test-" + std::to_string(random()) + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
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

ConsoleCapture::ConsoleCapture() {
    previous_ = console::setSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

ConsoleCapture::~ConsoleCapture() {
    console::setSink(std::move(previous_));
}

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ConsoleCapture::text() const {
    std::string joined;
    for (const auto& line : lines()) joined.append(line).append("\n");
    return joined;
}

bool ConsoleCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

void expectCardDataMasked(const ConsoleCapture& console, const std::vector<std::string>& secrets) {
    // Check tokens are hex and may hold any run of digits by chance.
    const std::string text = std::regex_replace(console.text(), std::regex("[0-9a-f]{40}"), "<check token>");
    for (const auto& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in clear:\n" << text;
    }
    std::smatch unmasked;
    EXPECT_FALSE(std::regex_search(text, unmasked, std::regex(R"(\b(T13|T14|E01|T16|R34|R35)=[^&\s*])")))
        << unmasked.str() << " in clear:\n"
        << text;
}

std::string encryptedConfiguration(std::string_view merchantsJson) {
    return internal::configurationFileText(merchantsJson, internal::buildConfigurationKey());
}

TransportScope::TransportScope(http::Timeouts timeouts)
    : previous_(http::installTransport(std::make_shared<http::CurlTransport>(timeouts))) {}

TransportScope::~TransportScope() {
    http::installTransport(std::move(previous_));
}

DefaultClockScope::DefaultClockScope(Veltrane::Clock clock)
    : previous_(Veltrane::installDefaultClock(std::move(clock))) {}

DefaultClockScope::~DefaultClockScope() {
    Veltrane::installDefaultClock(std::move(previous_));
}

MainBundleScope::MainBundleScope(const std::filesystem::path& directory)
    : previous_(Bundle::main().bundlePath()) {
    Bundle::setMain(directory);
}

MainBundleScope::~MainBundleScope() {
    Bundle::setMain(previous_);
}

}  // namespace veltrane::test
