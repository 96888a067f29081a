/*
 * Converts the language and token flag to and from their one-digit codes; an unknown or empty code
 * gives no value, not a default.
 */
#include "veltrane/VeltraneParams.h"

namespace veltrane {

std::optional<VeltraneParams::Language> VeltraneParams::languageFromRawValue(std::string_view code) {
    if (code == "1") return Language::TraditionalChinese;
    if (code == "2") return Language::English;
    return std::nullopt;
}

std::string_view VeltraneParams::rawValue(Language language) {
    // Anything but TraditionalChinese becomes "2", so a new language needs its own case here.
    return language == Language::TraditionalChinese ? "1" : "2";
}

std::optional<VeltraneParams::TokenFlag> VeltraneParams::tokenFlagFromRawValue(std::string_view code) {
    if (code == "1") return TokenFlag::Enable;
    if (code == "0") return TokenFlag::Disable;
    return std::nullopt;
}

std::string_view VeltraneParams::rawValue(TokenFlag tokenFlag) {
    return tokenFlag == TokenFlag::Enable ? "1" : "0";
}

}  // namespace veltrane
