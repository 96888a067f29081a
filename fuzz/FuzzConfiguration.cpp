// The merchant configuration: the input is taken once as the file itself and once as the decrypted
// payload, so both JSON levels and the merchant reader see arbitrary bytes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/ConfigurationCodec.h"
#include "internal/ConfigurationLoader.h"
#include "veltrane/console.h"

namespace {

std::filesystem::path scratchFile() {
    return std::filesystem::temp_directory_path() / ("veltrane-fuzz-" + std::to_string(getpid()) + ".json");
}

void loadFileText(const std::string& text) {
    const auto path = scratchFile();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    veltrane::Veltrane client("fuzz");
    veltrane::internal::loadConfiguration(client, path, veltrane::internal::buildConfigurationKey());
    std::filesystem::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (veltrane::console::setSink([](std::string_view) {}), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    loadFileText(input);
    loadFileText(
        veltrane::internal::configurationFileText(input, veltrane::internal::buildConfigurationKey()));
    return 0;
}
