// A backend call's refusal: the same words on the console and in the Result the caller gets.
#pragma once

#include <string>
#include <utility>

#include "veltrane/Result.h"
#include "veltrane/console.h"

namespace veltrane::internal {

inline Refusal refuse(ResultCode code, std::string message) {
    console::print(message);
    return Refusal{code, std::move(message)};
}

}  // namespace veltrane::internal
