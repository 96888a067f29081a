// Veltrane's constructors: the parameterless one loads the merchant configuration at once.
#include "veltrane/Veltrane.h"

#include "internal/ConfigurationKey.h"
#include "internal/ConfigurationLoader.h"
#include "internal/Slot.h"
#include "veltrane/Bundle.h"
#include "veltrane/codes.h"

namespace veltrane {
namespace {

// The resource "./ToolKitConf" of type "json": at the top of the app's resources.
constexpr std::string_view kConfigurationFile = "./ToolKitConf.json";
constexpr std::string_view kPlaceholderText = "Veltrane";

Veltrane::Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

internal::Slot<Veltrane::Clock>& installedClock() {
    static internal::Slot<Veltrane::Clock> slot(&systemClock);
    return slot;
}

}  // namespace

Veltrane::Veltrane(std::string fromString) : someProperty(std::move(fromString)) {}

Veltrane::Veltrane() : Veltrane(std::string(kPlaceholderText)) {
    // Opened straight away: a missing file shows in the failed open, with no check before it.
    auto file =
        internal::readWholeFile((Bundle::main().bundlePath() / kConfigurationFile).lexically_normal());
    if (file.state == internal::WholeFile::State::Missing) {
        confError = true;
        confErrorCode = codes::kNoConfiguration;
        return;
    }
    // The key's form is checked when the build is configured.
    static const Bytes key = bytesFromHexString(internal::configurationKey()).value_or(Bytes{});
    internal::loadConfiguration(*this, std::move(file), key);
}

Veltrane::~Veltrane() = default;

Veltrane::Clock Veltrane::installDefaultClock(Clock clock) {
    return installedClock().exchange(clock ? std::move(clock) : systemClock());
}

Veltrane::Clock Veltrane::defaultClock() {
    return installedClock().get();
}

}  // namespace veltrane
