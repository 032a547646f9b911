// Where the lock of a vault path lives. Internal to vaultlock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace velmora::vaultlock::detail {

// Absolute, symbolic links resolved (in the directory alone when the file does not exist yet),
// lexically clean. Letter case is kept: Linux file names are case-sensitive.
[[nodiscard]] std::filesystem::path canonicalPath(const std::string& path);

// The lock file for a vault path; creates the lock directory (mode 0700) when it lies in the user
// cache directory. The error is the cause alone, without the package prefix.
[[nodiscard]] std::expected<std::filesystem::path, util::Error> lockPath(
    const std::string& vaultPath);

}  // namespace velmora::vaultlock::detail
