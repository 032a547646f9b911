// Values assigned to trigger words ("password", "token", "пароль", "密码", ...). Internal to the
// scanner: the secrets detector finds the triggers in its one anchor pass and hands them here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace velmora::scanner::detail {

struct Trigger {
  std::string_view word;
  bool folded;  // ASCII, matched in any letter case (`word` is lower case)
};

// The trigger words, in the order their occurrences are handed to `scanAssignments`.
[[nodiscard]] std::span<const Trigger> assignmentTriggers();

// occ[k] holds the starts of trigger k, left to right. Appends one `password` finding per
// assigned value; the finding covers the value alone (without its quotes).
void scanAssignments(std::string_view in, std::span<const std::vector<std::size_t>> occ,
                     Findings& out);

}  // namespace velmora::scanner::detail
