#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "veltrane/export.h"

namespace veltrane {

// A resource bundle: a directory of resource files. Two are process-wide: the app's main bundle
// (where ToolKitConf.json and the app's page template live; default: the executable's directory)
// and the SDK's own bundle (where the SDK's page template lives; default: the installed data
// directory). Both can be replaced by the app at start-up.
//
// Threads: thread-safe.
// Ownership: a Bundle is a path, copied freely; the two process-wide ones are the SDK's.
// Errors: pathForResource answers none for a missing file; nothing throws.
// Kept names: bundlePath, pathForResource (as the platform's bundles have); the rest is the SDK's.
// Example (docs/integration.md):
//     veltrane::Bundle::setMain(appDir);  // where ToolKitConf.json is
class VELTRANE_EXPORT Bundle {
public:
    explicit Bundle(std::filesystem::path path);

    static Bundle main();
    static Bundle sdk();
    // Each returns the path it replaces.
    static std::filesystem::path setMain(std::filesystem::path path);
    static std::filesystem::path setSdk(std::filesystem::path path);

    [[nodiscard]] const std::filesystem::path& bundlePath() const { return path_; }

    // The path of the regular file `name`.`type` in the bundle, or none when there is no such file.
    // `name` is a resource name chosen by the SDK, not outside input.
    [[nodiscard]] std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                                       std::string_view type) const;

private:
    std::filesystem::path path_;
};

}  // namespace veltrane
