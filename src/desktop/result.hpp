// The result types of the desktop layer: a value or the error whose text reaches the front end.
#pragma once

#include <expected>

#include "util/error.hpp"

namespace velmora::desktop {

template <class T>
using Result = std::expected<T, util::Error>;
using Status = std::expected<void, util::Error>;

}  // namespace velmora::desktop
