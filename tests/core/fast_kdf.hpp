#pragma once
// What the core tests share: Argon2id at a tiny cost (they derive keys many times and prove
// nothing more at the real one) and one password.

#include <string_view>

#include "core/primitives.hpp"

namespace velmora::core {

inline constexpr ArgonParams kFast{8, 1, 1, 16};
inline constexpr std::string_view kPassword = "correct horse";

}  // namespace velmora::core
