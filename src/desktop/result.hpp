// The result types of the desktop layer: a value or the error whose text reaches the front end.
#pragma once

#include <expected>

#include "util/error.hpp"

namespace velmora::desktop {

template <class T>
using Result = std::expected<T, util::Error>;
using Status = std::expected<void, util::Error>;

// The refusal of a method that needs the vault before one has been set up.
[[nodiscard]] inline util::Error vaultNotInitialized() {
  return util::Error("vault is not initialized");
}

}  // namespace velmora::desktop
