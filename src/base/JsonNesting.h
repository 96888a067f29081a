#pragma once

#include <cstddef>
#include <string_view>

#include "veltrane/export.h"

namespace veltrane::internal {

// How deep the arrays and objects of a merchant file may nest: the file is flat (an object with a
// text; an array of objects whose members are scalars or, for "Installment", a small value).
inline constexpr std::size_t kMaxJsonNesting = 32;

// Whether the arrays and objects of JSON `text` nest deeper than `limit`. One pass over the
// brackets outside strings, with no recursion and no allocation, so that it can run before a
// parser or a serializer recurses into a hostile file. Says nothing about whether `text` is JSON.
// Exported for the installed sandbox library, which calls it through the shipped one.
VELTRANE_EXPORT bool nestsDeeperThan(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace veltrane::internal
