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

// Why `configuration` holds no merchant entries, with what to do, in the words of
// VeltraneReturnArgs::merchantEntryError; empty when it loaded.
std::string whyNotLoaded(const internal::MerchantConfiguration& configuration,
                         const std::filesystem::path& path, const internal::ConfigurationKey& key) {
    using internal::LoadFailure;
    const std::string file = path.string();
    constexpr std::string_view kGiveTheKey =
        "give the app the key the file was made under (veltrane::setConfigurationKey, or "
        "VELTRANE_CONFIGURATION_KEY_FILE)";
    switch (configuration.failure) {
        case LoadFailure::none:
            return {};
        case LoadFailure::noFile:
            return "no configuration: " + file + " " + configuration.failureDetail +
                   "; put the merchant's ToolKitConf.json there (veltrane::Bundle::setMain chooses the "
                   "directory)";
        case LoadFailure::notDecrypted:
            if (!key.bytes) return "no key: " + key.problem + "; " + std::string(kGiveTheKey);
            return "not decrypted: " + file + " does not decrypt under " + key.source +
                   " (made under another configuration key, or damaged); " + std::string(kGiveTheKey) +
                   ", or encrypt the merchant array again under this key (veltrane-conf encrypt)";
        case LoadFailure::notLoaded:
            break;
    }
    return "not loaded: " + file + ": " + configuration.failureDetail + "; veltrane-conf check " + file +
           " says what to mend";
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
        console::warn("configuration key:", key.problem);
    }
    const std::filesystem::path& path = configurationPath(Bundle::main().bundlePath());
    // The constructor's own aesECBDecrypt: an override in a subclass is not reached from here.
    auto configuration =
        internal::loadBundleConfiguration(path, key.bytes.value_or(Bytes{}), internal::decryptWith(*this));
    std::string problem = whyNotLoaded(configuration, path, key);
    internal::applyConfiguration(*this, std::move(configuration));
    confProblem = std::move(problem);
}

Veltrane::~Veltrane() = default;

Veltrane::Clock Veltrane::installDefaultClock(Clock clock) {
    return installedClock.exchange(clock ? std::move(clock) : systemClock());
}

Veltrane::Clock Veltrane::defaultClock() {
    return installedClock.get();
}

}  // namespace veltrane
