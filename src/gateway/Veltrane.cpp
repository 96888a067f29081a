// Veltrane's constructors: the parameterless one loads the merchant configuration at once.
#include "veltrane/Veltrane.h"

#include "base/Slot.h"
#include "configuration/ConfigurationKey.h"
#include "gateway/ClientConfiguration.h"
#include "veltrane/Bundle.h"
#include "veltrane/console.h"

namespace veltrane {
namespace {

// The resource "./ToolKitConf" of type "json": at the top of the app's resources.
constexpr std::string_view kConfigurationFile = "./ToolKitConf.json";
constexpr std::string_view kPlaceholderText = "Veltrane";

// The file in the main bundle, normalized; kept per thread for the last bundle path, since an app
// builds a client for every operation and its bundle seldom moves.
const std::filesystem::path& configurationPath(const std::filesystem::path& bundle) {
    thread_local std::filesystem::path lastBundle;
    thread_local std::filesystem::path lastFile;
    if (lastFile.empty() || lastBundle.native() != bundle.native()) {
        lastFile = (bundle / kConfigurationFile).lexically_normal();
        lastBundle = bundle;
    }
    return lastFile;
}

Veltrane::Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

constinit internal::Slot<Veltrane::Clock> installedClock(&systemClock);

}  // namespace

Veltrane::Veltrane(std::string fromString) : someProperty(std::move(fromString)) {}

Veltrane::Veltrane() : Veltrane(std::string(kPlaceholderText)) {
    // Found for every load, so that a key changed at run time needs no rebuild and no restart.
    const auto key = internal::findConfigurationKey();
    if (key.bytes) {
        console::debug("configuration key from", key.source);
    } else {
        // Loading goes on without a key: a missing file still says so, any other fails to decrypt.
        console::print("configuration key:", key.problem);
    }
    // The constructor's own aesECBDecrypt: an override in a subclass is not reached from here.
    internal::applyConfiguration(
        *this, internal::loadBundleConfiguration(configurationPath(Bundle::main().bundlePath()),
                                                 key.bytes.value_or(Bytes{}), internal::decryptWith(*this)));
}

Veltrane::~Veltrane() = default;

Veltrane::Clock Veltrane::installDefaultClock(Clock clock) {
    return installedClock.exchange(clock ? std::move(clock) : systemClock());
}

Veltrane::Clock Veltrane::defaultClock() {
    return installedClock.get();
}

}  // namespace veltrane
