#pragma once

#include <set>
#include <string>
#include <string_view>

#include "veltrane/export.h"

// The one bridge script of every engine (PageBridge.js, built in): how a page's messages leave the
// page's world. An engine adds only its transport.
namespace veltrane::internal {

// For the page's world of every frame: the handler objects of `names`.
VELTRANE_EXPORT std::string pageWorldScript(const std::set<std::string>& names);
// For the SDK's own world of every frame: the listener that hands each message to `transport`, the
// text of a script object with deliver(message, isMainFrame, origin) and, if it needs one,
// start(read).
VELTRANE_EXPORT std::string bridgeWorldScript(std::string_view transport);

}  // namespace veltrane::internal
