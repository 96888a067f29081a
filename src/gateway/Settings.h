#pragma once

#include <string>
#include <string_view>

#include "veltrane/Veltrane.h"

// Reading merchant entries, whose values an app may have written with any type.
namespace veltrane::internal {

const MerchantEntry* findEntry(const Veltrane& client, std::string_view storeID);
// The setting, or none when the entry (or the key) is absent.
const SettingValue* findSetting(const MerchantEntry* entry, std::string_view key);
// The setting when it is a text (a boolean), or none when it is absent or of another type.
const std::string* textSetting(const MerchantEntry* entry, std::string_view key);
const bool* booleanSetting(const MerchantEntry* entry, std::string_view key);
// A setting as console lines show it: a text as it is, true/false, null, a number; "none" when absent.
std::string describeSetting(const SettingValue* value);

}  // namespace veltrane::internal
