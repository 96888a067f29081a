#include "platform/kit/PageBridge.h"

#include <nlohmann/json.hpp>

#include "platform/kit/PageBridgeScript.h"

namespace veltrane::internal {

std::string pageWorldScript(const std::set<std::string>& names) {
    return "(" + std::string(kPageBridgeScript) + ")(\"page\", " +
           nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

std::string bridgeWorldScript(std::string_view transport) {
    return "(" + std::string(kPageBridgeScript) + ")(\"bridge\", " + std::string(transport) + ");";
}

}  // namespace veltrane::internal
