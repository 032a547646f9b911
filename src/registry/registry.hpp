// The fixed list of sensitive-data classes the gateway knows: category, risk, default action and
// how each class is covered (a built-in detector, a preset rule, a user's custom rule, or nothing
// yet).
//
// The list is a JSON document compiled into the program. `Load` parses and validates it strictly.
// Start-up calls `mustLoad` once, before anything reads the registry: it builds the process-wide
// registry and checks the documentation template, and stops the program when either does not
// pass, so a broken build never runs with a half-known list.
//
//   registry::mustLoad();                            // main, first thing
//   if (registry::IsPII(finding.Type)) ...
//   auto act = registry::DefaultAction("aws_key");   // "block"
//
// Thread safety: the registry is built once and only read afterwards; every function may be called
// from any thread once `mustLoad` has returned. `Parse` keeps no state.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::registry {

using Coverage = std::string;
inline constexpr std::string_view CoverageBuiltin = "builtin";
inline constexpr std::string_view CoveragePreset = "preset";
inline constexpr std::string_view CoverageCustom = "custom";
inline constexpr std::string_view CoveragePlanned = "planned";

// A ready rule of the default policy profile; checked here, applied by the policy engine.
struct PresetRule {
  std::string Kind;  // "regex" or "terms"
  std::string Pattern;
  std::vector<std::string> Terms;
  bool IgnoreCase = false;
  std::string Action;
  std::string Risk;
  bool operator==(const PresetRule&) const = default;
};

struct Entry {
  std::string ID;
  std::string Category;
  std::string Risk;
  std::string DefaultAction;
  registry::Coverage Coverage;
  std::string Detector;  // builtin classes only
  std::string TitleEN;
  std::string TitleRU;
  std::string Evidence;
  std::optional<PresetRule> Preset;  // preset classes only
  bool operator==(const Entry&) const = default;
};

class Registry {
 public:
  Registry() = default;
  explicit Registry(std::vector<Entry> entries);

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] const Entry* find(std::string_view id) const;

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> byID_;
};

// Decodes and validates a registry document; unknown object keys are refused.
[[nodiscard]] std::expected<Registry, util::Error> Parse(util::ByteView doc);
// `Parse` of the embedded document.
[[nodiscard]] std::expected<Registry, util::Error> Load();

// The embedded document itself.
[[nodiscard]] std::string_view Embedded() noexcept;
// The embedded documentation template (Russian Markdown, delimiters "<<" and ">>").
[[nodiscard]] std::string_view DocTemplate() noexcept;

// Checks a documentation template the way start-up does: every "<<" has its ">>", blocks ("range",
// "if", "with") close with "end", and the only functions named are "join" and "cell".
[[nodiscard]] std::expected<void, util::Error> checkDocTemplate(std::string_view tpl);
// `Parse` of `doc`, then `checkDocTemplate` of `tpl`; the first error.
[[nodiscard]] std::expected<Registry, util::Error> loadChecked(std::string_view doc,
                                                               std::string_view tpl);
// Start-up: `loadChecked` of the given texts (the embedded ones by default) becomes the
// process-wide registry; on failure the error goes to standard error and the program exits with
// status 1. Only the first call does anything.
void mustLoad(std::string_view doc = Embedded(), std::string_view tpl = DocTemplate());

// Accessors over the process-wide registry; using one before `mustLoad` stops the program.
[[nodiscard]] std::vector<Entry> Entries();
[[nodiscard]] bool IsBuiltin(std::string_view id);
[[nodiscard]] bool ValidCategory(std::string_view category);
[[nodiscard]] std::optional<std::string> DefaultAction(std::string_view id);
[[nodiscard]] bool IsPII(std::string_view id);

// A Markdown table cell: "—" for an empty text, "|" escaped otherwise.
[[nodiscard]] std::string escapeCell(std::string_view s);

}  // namespace velmora::registry
