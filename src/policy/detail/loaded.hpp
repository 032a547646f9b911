// A profile as the engine holds it: the decoded profile plus what its custom rules need at scan
// time, prepared once when the profile loads. Never changed after it is built.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.hpp"
#include "scanner/scanner.hpp"
#include "util/error.hpp"

namespace velmora::policy::detail {

struct RuleMeta {
  std::string typ;  // "custom:" + id
  scanner::Risk risk = scanner::RiskUnknown;
  std::shared_ptr<const RE2> re;     // regex rules
  std::shared_ptr<const RE2> scout;  // `re` without its leading \b, when it has one (see below)
  std::vector<std::string> needles;  // terms rules: the terms, ASCII-folded when ignore_case
  std::optional<util::Error> err;    // why the rule cannot scan (a profile that skipped checks)
};

struct Loaded {
  Profile profile;
  std::vector<RuleMeta> metas;  // one per custom rule, in order
  bool foldInput = false;       // some terms rule ignores case
};

[[nodiscard]] std::shared_ptr<const Loaded> prepare(Profile p);

// RE2 as the custom rules use it: Perl syntax, leftmost-first, UTF-8, no log output.
[[nodiscard]] std::unique_ptr<RE2> compile(std::string_view pattern);

// A pattern that opens with \b cannot use RE2's literal-prefix search and runs many times slower
// than the same pattern without it. Its scout is the rest of the pattern: wherever the pattern
// matches, the scout matches at the same start, so the scout finds candidate starts quickly and
// the pattern itself is then tried anchored at each. Nothing when the pattern does not open with
// \b or the rest is not a pattern of its own.
[[nodiscard]] std::unique_ptr<RE2> scoutFor(std::string_view pattern);

// Every successive non-overlapping leftmost-first match of `re` in `text`, as Go's FindAllIndex
// reports them: after an empty match the search moves on by one character, and an empty match
// right after the previous match is not reported. `scout`, when given, is `re`'s scout.
void forEachMatch(const RE2& re, std::string_view text,
                  const std::function<void(std::size_t, std::size_t)>& fn,
                  const RE2* scout = nullptr);

// A copy with A-Z lowered; every other byte, non-ASCII letters included, as it was.
[[nodiscard]] std::string foldASCII(std::string_view s);

// Non-overlapping occurrences of `needle`, each search starting where the last one ended.
void literalSpans(std::string_view hay, std::string_view needle,
                  std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace velmora::policy::detail
