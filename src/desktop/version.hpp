// The application version, set when the program is built.
#pragma once

#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view Version = "1.4.8";

}  // namespace velmora::desktop
