// Checks of a profile's rules and custom rules, in the order their texts are reported.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "registry/registry.hpp"
#include "util/strfmt.hpp"

namespace velmora::policy {

namespace {

using util::quote;
using util::sprintf;

// One lowercase letter and 2 to 31 further characters, so an id is 3 to 32 bytes long: "ab" fails,
// "ab1" passes, "Ab1" fails.
constexpr std::string_view customIDPattern = "^[a-z][a-z0-9_]{2,31}$";

const RE2& customIDRe() {
  static const RE2 re{std::string(customIDPattern)};
  return re;
}

bool validRisk(std::string_view r) {
  return r == "low" || r == "medium" || r == "high" || r == "critical";
}

// Full Unicode lower-casing, so that validation treats "Счёт" and "счёт" as one term.
std::string unicodeLower(const std::string& s) {
  std::string out;
  // The root locale keeps the result the same on every machine; a Turkish locale, for one, would
  // lower "I" to a dotless letter.
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// True when some match in "" or "a b-1" has zero length: such a pattern would report empty
// findings everywhere.
bool hasEmptyMatch(const RE2& re) {
  bool empty = false;
  // Neither probe is enough alone: "^$" matches only the empty text, while "\b" matches nothing
  // there and shows its zero length only beside the "a" of the second.
  for (std::string_view probe : {std::string_view(), std::string_view("a b-1")})
    detail::forEachMatch(re, probe, [&](std::size_t s, std::size_t e) { empty |= s == e; });
  return empty;
}

std::string q(std::string_view s) {
  return quote(s);
}

}  // namespace

bool ValidAction(std::string_view a) noexcept {
  return a == "block" || a == "tokenize" || a == "redact" || a == "mask";
}

std::string CustomType(std::string_view id) {
  return std::string(scanner::TypeCustomPrefix) + std::string(id);
}

// Returns at the first problem, the id before all else, since the later texts quote it as the
// rule's name. Fields shared by both kinds are checked before the branch on Kind.
std::string validateCustomRule(const CustomRule& r) {
  const std::string id = q(r.ID);
  // The pattern's own ^ and $ make PartialMatch test the whole id.
  if (!RE2::PartialMatch(r.ID, customIDRe()))
    return "invalid id " + id + ": want " + std::string(customIDPattern);
  if (registry::IsBuiltin(r.ID))
    return "id " + id + " is a built-in type: custom rules cannot shadow a detector";
  if (!ValidAction(r.Action)) return "rule " + id + ": unknown action " + q(r.Action);
  if (!validRisk(r.Risk)) return "rule " + id + ": unknown risk " + q(r.Risk);
  if (!registry::ValidCategory(r.Category))
    return "rule " + id + ": unknown category " + q(r.Category);
  if (r.Kind == "terms") {
    if (!r.Pattern.empty()) return "rule " + id + ": terms rule must not have pattern";
    if (r.Terms.empty()) return "rule " + id + ": no terms";
    if (r.Terms.size() > maxTerms)
      return "rule " + id + sprintf(": %zu terms, limit is %zu", r.Terms.size(), maxTerms);
    std::set<std::string> seen;
    for (const auto& t : r.Terms) {
      // Lengths count UTF-8 bytes, not letters: "щи" is 4 bytes and passes the minimum of 3, "я"
      // is 2 and fails.
      if (t.size() < minTermLen || t.size() > maxTermLen)
        return "rule " + id +
               sprintf(": term length %zu, want %zu..%zu bytes", t.size(), minTermLen, maxTermLen);
      // insert reports false for a key already present. With IgnoreCase, "Foo" and "foo" share the
      // key "foo" and the second is refused; without it both stay.
      if (!seen.insert(r.IgnoreCase ? unicodeLower(t) : t).second)
        return "rule " + id + ": duplicate term";
    }
    return {};
  }
  if (r.Kind == "regex") {
    if (!r.Terms.empty()) return "rule " + id + ": regex rule must not have terms";
    if (r.Pattern.empty() || r.Pattern.size() > maxPatternLen)
      return "rule " + id +
             sprintf(": pattern length %zu, want 1..%zu bytes", r.Pattern.size(), maxPatternLen);
    const auto re = detail::compile(r.Pattern);
    if (!re->ok()) return "rule " + id + ": invalid RE2 pattern: " + re->error();
    // "x*" is refused here, "x+" passes. ok() has to be tested first, as a pattern that failed to
    // compile cannot search.
    if (hasEmptyMatch(*re)) return "rule " + id + ": pattern matches an empty string";
    return {};
  }
  return "rule " + id + ": unknown kind " + q(r.Kind) + " (want terms or regex)";
}

std::string validateCustomRules(const std::vector<CustomRule>& rules) {
  if (rules.size() > maxCustomRules)
    return sprintf("custom_rules: %zu rules, limit is %zu", rules.size(), maxCustomRules);
  std::set<std::string, std::less<>> ids;
  std::size_t regex = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const CustomRule& r = rules[i];
    if (auto p = validateCustomRule(r); !p.empty()) return sprintf("custom_rules[%zu]: ", i) + p;
    if (!ids.insert(r.ID).second) return sprintf("custom_rules[%zu]: duplicate id ", i) + q(r.ID);
    if (r.Kind == "regex") ++regex;
  }
  // Tested after the loop, so a bad rule is reported before this limit: with nine regex rules and
  // an invalid third one, the text names custom_rules[2].
  if (regex > maxRegexRules)
    return sprintf("custom_rules: %zu regex rules, limit is %zu", regex, maxRegexRules);
  return {};
}

std::string ValidateProfile(const Profile& p) {
  for (std::size_t i = 0; i < p.Rules.size(); ++i) {
    const Rule& r = p.Rules[i];
    if (r.Type.empty()) return sprintf("rule[%zu]: empty type", i);
    if (!ValidAction(r.Action))
      return sprintf("rule[%zu] (", i) + r.Type + "): unknown action " + q(r.Action);
    // Comes before the built-in test so that "custom:abc" gets a text saying where to declare it,
    // not the general one.
    if (r.Type.starts_with(scanner::TypeCustomPrefix))
      return sprintf("rule[%zu]: custom class ", i) + q(r.Type) +
             " must be declared in custom_rules, not rules";
    if (!registry::IsBuiltin(r.Type))
      return sprintf("rule[%zu]: type ", i) + q(r.Type) + ", which no built-in detector produces";
  }
  return validateCustomRules(p.CustomRules);
}

}  // namespace velmora::policy
