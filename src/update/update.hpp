// Updates: the version grammar and order, and the checks on what a release manifest names.
//
//   auto order = update::CompareSemver("v1.5.0-rc.1", "1.4.8");   // 1: the first ranks above
//   auto digest = update::normalizeSHA256(" ABCD… ");             // 64 lower-case hex
//
// Versions are Semantic Versioning 2.0.0 with surrounding white space and one leading "v"
// allowed; build metadata is checked but never affects the order. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmora::update {

template <class T>
using Result = std::expected<T, util::Error>;

inline constexpr std::size_t sha256HexLen = 64;
inline constexpr std::size_t maxNotesBytes = 4096;

struct semver {
  std::uint64_t core[3] = {0, 0, 0};  // major, minor, patch
  std::vector<std::string> pre;       // prerelease identifiers, empty for a release
};

// "empty version".
[[nodiscard]] const util::Error& errEmptyVersion();

[[nodiscard]] Result<semver> parseSemver(std::string_view text);
// -1, 0 or 1; "version %q: %v" naming the text that did not parse.
[[nodiscard]] Result<int> CompareSemver(std::string_view a, std::string_view b);
[[nodiscard]] int comparePre(const std::vector<std::string>& x, const std::vector<std::string>& y);
[[nodiscard]] bool validIdentList(std::string_view text, bool refuseLeadingZeros);

// Trimmed, 64 hexadecimal characters of either case, returned in lower case.
// "sha256: expected 64 hex characters, got %d", "sha256: not a hex string".
[[nodiscard]] Result<std::string> normalizeSHA256(std::string_view text);

}  // namespace velmora::update
