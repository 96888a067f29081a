// veltrane-conf's reading of its outside input: the input is taken as the merchant array that
// "encrypt" reads, as the configuration file that "check" reads, as the decrypted payload of one,
// and as a gateway address in one.
#include <cstdint>
#include <ostream>
#include <string>

#include "Check.h"
#include "FuzzSupport.h"
#include "configuration/ConfigurationCodec.h"

namespace {

const veltrane::conf::Key& buildKey() {
    static const veltrane::conf::Key key{veltrane::internal::configurationKeyInUse(), "the build's key"};
    return key;
}

void checkText(const std::string& text) {
    const veltrane::fuzz::ScratchFile file(text);
    std::ostream nowhere(nullptr);  // the report is written and dropped
    veltrane::conf::checkFile(file.path().string(), buildKey(), nowhere);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrane::fuzz::quietConsole();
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
