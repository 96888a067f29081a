/*
 * Resolves resource files against two process-wide directories, the application's own and the
 * SDK's. Both paths live in one static built on first use, starting as the running executable's
 * folder and the compiled-in data directory, and one mutex guards each read and replacement. A
 * Bundle is made from a copy of the path, so a setter affects only bundles made afterwards.
 */
#include "veltrane/Bundle.h"

#include <mutex>
#include <string>
#include <system_error>

namespace veltrane {
namespace {

std::filesystem::path executableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // The working directory stands in when the link cannot be read.
    return error ? std::filesystem::current_path(error) : executable.parent_path();
}

struct Bundles {
    std::mutex mutex;
    std::filesystem::path main = executableDirectory();
    std::filesystem::path sdk = VELTRANE_INSTALLED_DATA_DIR;
};

Bundles& bundles() {
    static Bundles instance;
    return instance;
}

}  // namespace

Bundle::Bundle(std::filesystem::path path) : path_(std::move(path)) {}

Bundle Bundle::main() {
    std::lock_guard lock(bundles().mutex);
    return Bundle(bundles().main);
}

Bundle Bundle::sdk() {
    std::lock_guard lock(bundles().mutex);
    return Bundle(bundles().sdk);
}

void Bundle::setMain(std::filesystem::path path) {
    std::lock_guard lock(bundles().mutex);
    bundles().main = std::move(path);
}

void Bundle::setSdk(std::filesystem::path path) {
    std::lock_guard lock(bundles().mutex);
    bundles().sdk = std::move(path);
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type) const {
    std::string file(name);
    if (!type.empty()) file.append(".").append(type);
    const auto path = (path_ / file).lexically_normal();
    std::error_code error;
    // Through `error`, a path that cannot be examined gives nullopt like a missing one, instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace veltrane
