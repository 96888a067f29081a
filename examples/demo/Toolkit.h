#pragma once

#include <vector>

#include "veltrane/platform/toolkit.h"

namespace demo {

// The toolkits this build of the demo has, the default first.
const std::vector<veltrane::ui::Toolkit>& toolkits();

}  // namespace demo
