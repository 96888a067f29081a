// Veltrane's constructors: the parameterless one loads the merchant configuration at once.
#include "veltrane/Veltrane.h"

#include "internal/ConfigurationKey.h"
#include "internal/ConfigurationLoader.h"
#include "internal/Slot.h"
#include "veltrane/Bundle.h"
#include "veltrane/codes.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

constexpr std::string_view kConfigurationResource = "./ToolKitConf";
constexpr std::string_view kPlaceholderText = "Veltrane";

Veltrane::Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

constinit internal::Slot<Veltrane::Clock> installedClock(&systemClock);

}  // namespace

Veltrane::Veltrane(std::string fromString) : someProperty(std::move(fromString)) {}

Veltrane::Veltrane() : Veltrane(std::string(kPlaceholderText)) {
    const Bundle bundle = Bundle::main();
    const auto path = bundle.pathForResource(kConfigurationResource, "json");
    if (!path) {
        // The one line that tells a merchant where the SDK looked.
        console::print("configuration missing: no file at",
                       (bundle.bundlePath() / "ToolKitConf.json").lexically_normal().string());
        confError = true;
        confErrorCode = codes::kNoConfiguration;
        return;
    }
    // The key's form is checked when the build is configured.
    internal::loadConfiguration(*this, *path,
                                bytesFromHexString(internal::configurationKey()).value_or(Bytes{}));
}

Veltrane::~Veltrane() = default;

Veltrane::Clock Veltrane::installDefaultClock(Clock clock) {
    return installedClock.exchange(clock ? std::move(clock) : systemClock());
}

Veltrane::Clock Veltrane::defaultClock() {
    return installedClock.get();
}

}  // namespace veltrane
