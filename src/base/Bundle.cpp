#include "veltrane/Bundle.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include "base/Slot.h"

namespace veltrane {
namespace {

std::filesystem::path executableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : executable.parent_path();
}

// The SDK's data directory beside the file that holds this code: the shared library wherever it
// was installed (or moved), or, linked statically, the program in the install's bin directory.
// Else the data directory of the prefix configured.
std::filesystem::path installedDataDirectory() {
    static const char inThisFile = 0;
    Dl_info info{};
    if (dladdr(&inThisFile, &info) != 0 && info.dli_fname != nullptr) {
        std::error_code error;
        const auto file = std::filesystem::canonical(info.dli_fname, error);
        if (!error) {
            auto beside = (file.parent_path() / VELTRANE_DATA_DIR_FROM_LIBRARY).lexically_normal();
            if (std::filesystem::is_directory(beside, error)) return beside;
        }
    }
    return VELTRANE_INSTALLED_DATA_DIR;
}

using PathSlot = internal::Slot<std::filesystem::path>;

constinit PathSlot mainPath(&executableDirectory);
constinit PathSlot sdkPath(&installedDataDirectory);

}  // namespace

Bundle::Bundle(std::filesystem::path path) : path_(std::move(path)) {}

Bundle Bundle::main() {
    return Bundle(mainPath.get());
}

Bundle Bundle::sdk() {
    return Bundle(sdkPath.get());
}

std::filesystem::path Bundle::setMain(std::filesystem::path path) {
    return mainPath.exchange(std::move(path));
}

std::filesystem::path Bundle::setSdk(std::filesystem::path path) {
    return sdkPath.exchange(std::move(path));
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type) const {
    std::string file(name);
    if (!type.empty()) file.append(".").append(type);
    const auto path = (path_ / file).lexically_normal();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace veltrane
