// The merchant configuration: the input is taken once as the file itself and once as the decrypted
// payload, so both JSON levels and the merchant reader see arbitrary bytes.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "configuration/ConfigurationCodec.h"
#include "gateway/ClientConfiguration.h"

namespace {

void loadFileText(const std::string& text) {
    const veltrane::fuzz::ScratchFile file(text);
    veltrane::Veltrane client("fuzz");
    veltrane::internal::loadConfiguration(client, file.path(), veltrane::internal::configurationKeyInUse());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrane::fuzz::quietConsole();
    const std::string input(reinterpret_cast<const char*>(data), size);
    loadFileText(input);
    loadFileText(
        veltrane::internal::configurationFileText(input, veltrane::internal::configurationKeyInUse()));
    return 0;
}
