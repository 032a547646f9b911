// Making a private folder and the folders above it, as Go's os.MkdirAll with mode 0700: missing
// folders are made, existing ones are left as they are. Errors in Go's words ("mkdir /a/b:
// permission denied"; "mkdir /a/b: not a directory" when a file stands in the way).
#pragma once

#include <expected>
#include <filesystem>

#include "util/error.hpp"

namespace velmora::util {

[[nodiscard]] std::expected<void, Error> makePrivateDirs(const std::filesystem::path& dir);

}  // namespace velmora::util
