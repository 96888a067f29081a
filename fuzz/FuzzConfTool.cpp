// veltrane-conf's reading of its outside input: the input is taken as the merchant array that
// "encrypt" reads, as the configuration file that "check" reads, as the decrypted payload of one,
// and as a gateway address in one.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "Check.h"
#include "internal/ConfigurationCodec.h"
#include "veltrane/console.h"

namespace {

const veltrane::conf::Key& buildKey() {
    static const veltrane::conf::Key key{veltrane::internal::buildConfigurationKey(), "the build's key"};
    return key;
}

void checkText(const std::string& text) {
    const auto path =
        std::filesystem::temp_directory_path() / ("veltrane-fuzz-conf-" + std::to_string(getpid()) + ".json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::ostream nowhere(nullptr);  // the report is written and dropped
    veltrane::conf::checkFile(path.string(), buildKey(), nowhere);
    std::filesystem::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (veltrane::console::setSink([](std::string_view) {}), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    veltrane::conf::JsonProblem problem;
    if (const auto merchants = veltrane::conf::parseJson(input, problem);
        merchants && merchants->is_array()) {
        checkText(veltrane::internal::configurationFileText(merchants->dump(), buildKey().bytes));
    }
    checkText(input);
    checkText(veltrane::internal::configurationFileText(input, buildKey().bytes));
    (void)veltrane::conf::plainHttpHostOffMachine(input);
    return 0;
}
