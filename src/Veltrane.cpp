// Veltrane's constructors: the parameterless one loads the merchant configuration at once.
#include "veltrane/Veltrane.h"

#include "internal/ConfigurationKey.h"
#include "internal/ConfigurationLoader.h"
#include "veltrane/Bundle.h"

namespace veltrane {
namespace {

constexpr std::string_view kConfigurationResource = "./ToolKitConf";
constexpr std::string_view kPlaceholderText = "Veltrane";

}  // namespace

Veltrane::Veltrane(std::string fromString) : someProperty(std::move(fromString)) {}

Veltrane::Veltrane() : Veltrane(std::string(kPlaceholderText)) {
    const auto path = Bundle::main().pathForResource(kConfigurationResource, "json");
    if (!path) {
        confError = true;
        confErrorCode = "A0026";
        return;
    }
    // The key's form is checked when the build is configured.
    internal::loadConfiguration(*this, *path,
                                bytesFromHexString(internal::configurationKey()).value_or(Bytes{}));
}

Veltrane::~Veltrane() = default;

}  // namespace veltrane
