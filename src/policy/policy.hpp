// Policy profiles and the policy engine: what happens to each finding of the scanner in a request
// through the local AI gateway (block, tokenize, redact or mask, with or without the user's
// approval) and which provider route the request takes.
//
// Profiles are JSON files ("*.json") in one folder; exactly one is active. The engine keeps the
// last good policy when files change underneath it: a broken or vanished active profile never
// leaves the gateway without one.
//
//   auto eng = policy::New(dir);                       // loads, picks the active profile
//   if (!eng) return eng.error();
//   (*eng)->Start(ctx);                                // re-reads the folder when it changes
//   auto set = scanner::NewWithExtra(policy::NewCustomScanner(*eng));
//   policy::Decision d = (*eng)->Decide(finding, value);
//   (*eng)->Close();
//
// A loaded profile is immutable and its custom patterns are compiled once, when it loads; a
// reload builds a whole new set and swaps it in under the write lock, so a decision or scan in
// progress always sees one whole profile.
//
// Thread safety: every Engine method may be called from any thread; disk reads and hashing happen
// outside the engine's lock. Ownership: engines are shared (`std::shared_ptr`); the custom-rule
// scanner keeps its engine alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/scanner.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::policy {

// "block", "tokenize", "redact" or "mask".
using Action = std::string;

[[nodiscard]] bool ValidAction(std::string_view a) noexcept;

struct Rule {
  std::string Type;
  std::string Contains;  // when non-empty, the rule applies only to values holding these bytes
  policy::Action Action;
  bool operator==(const Rule&) const = default;
};

struct CustomRule {
  std::string ID;
  std::string Kind;  // "terms" or "regex"
  std::vector<std::string> Terms;
  std::string Pattern;
  bool IgnoreCase = false;
  policy::Action Action;
  std::string Risk;
  std::string Category;
  bool operator==(const CustomRule&) const = default;
};

struct RouteConfig {
  std::string Default;
  std::string ContainsPII;
  std::string Critical;
  bool operator==(const RouteConfig&) const = default;
};

struct Profile {
  std::string Name;
  std::vector<Rule> Rules;
  std::vector<CustomRule> CustomRules;
  RouteConfig Routes;
  bool operator==(const Profile&) const = default;
};

struct Decision {
  policy::Action Action;
  std::string Route;  // "blocked" when the action is "block"
  bool RequiresApproval = false;
  bool operator==(const Decision&) const = default;
};

// The report of the last load of the folder.
struct Loading {
  std::vector<std::string> Profiles;  // sorted; once per file that loaded
  std::vector<std::string> Errors;    // one per refused file
  std::vector<std::string> Warnings;  // about the choice of the active profile
  bool operator==(const Loading&) const = default;
};

// Limits of the custom rules of one profile.
inline constexpr std::size_t maxCustomRules = 32;
inline constexpr std::size_t maxRegexRules = 8;
inline constexpr std::size_t maxTerms = 16;
inline constexpr std::size_t minTermLen = 3;
inline constexpr std::size_t maxTermLen = 128;
inline constexpr std::size_t maxPatternLen = 512;

// Inputs from this size on scan their regex rules side by side (with two or more rules).
inline constexpr std::size_t parallelScanMin = 65536;

// Strict decoding of a profile file: a member not in the format (at any level) or of the wrong
// JSON type is refused; names match exactly, else without regard to case; null leaves a member
// empty; only the first JSON value is read. Errors read like "json: unknown field \"x\"".
[[nodiscard]] std::expected<Profile, util::Error> DecodeProfile(util::ByteView data);
// Compact JSON with the members in the file's order; a rule's "contains" only when set.
[[nodiscard]] std::string EncodeProfile(const Profile& p);

// The four profiles seeded into an empty policy folder: "default", "developer", "legal" and
// "medical".
[[nodiscard]] std::vector<Profile> SeedProfiles();

// "" when the profile's rules and custom rules are valid, else the first problem's text.
[[nodiscard]] std::string ValidateProfile(const Profile& p);
// "" or the first problem of a custom-rule list, with its position ("custom_rules[2]: ...").
[[nodiscard]] std::string validateCustomRules(const std::vector<CustomRule>& rules);
// "" or the problem of one custom rule, without its position.
[[nodiscard]] std::string validateCustomRule(const CustomRule& r);

// "custom:" + id.
[[nodiscard]] std::string CustomType(std::string_view id);

// Waits between two looks at the profile folder. Tests replace it to drive the worker by hand.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false (at once) when `stop` is requested or `deadline` passes.
  [[nodiscard]] virtual bool wait(std::stop_token stop,
                                  std::optional<util::Context::SteadyTime> deadline) = 0;
};

struct Options {
  // How often the reload worker looks at the folder.
  std::chrono::nanoseconds reloadInterval = std::chrono::seconds(3);
  // Replaces the interval timer when set.
  std::shared_ptr<Ticker> ticker;
};

namespace detail {
struct Loaded;
}

class Engine;

// The engine over `dir` with the active profile chosen by name ("default", the only one, or the
// first in byte order with a warning).
[[nodiscard]] std::expected<std::shared_ptr<Engine>, util::Error> New(const std::string& dir,
                                                                      Options opts = {});
// As New, with the named profile active: "profile %q not found in %s" when it did not load.
[[nodiscard]] std::expected<std::shared_ptr<Engine>, util::Error> NewActive(const std::string& dir,
                                                                            std::string_view name,
                                                                            Options opts = {});

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the reload worker, which runs until Close or the end of `ctx`. Later calls do nothing.
  void Start(const util::Context& ctx);
  // Stops the worker and waits for it to end; any number of calls, from any thread. Reads keep
  // working afterwards with the last loaded policy.
  void Close();

  [[nodiscard]] std::vector<std::string> Profiles() const;
  [[nodiscard]] std::string Active() const;
  // Errors with "profile %q not found"; the active profile is then unchanged.
  [[nodiscard]] std::expected<void, util::Error> SetActive(std::string_view name);
  [[nodiscard]] Loading LastLoading() const;
  // How many loads have been committed (1 after creation); a caller can see the policy changed.
  [[nodiscard]] std::uint64_t Generation() const;

  // The decision for one finding; `value` is the bytes the finding covers in the scanned input.
  [[nodiscard]] Decision Decide(const scanner::Finding& f, util::ByteView value) const;
  // The route for a request with these findings.
  [[nodiscard]] std::string RouteFor(const std::vector<scanner::Finding>& findings) const;
  // The active profile's default route (requests without findings).
  [[nodiscard]] std::string DefaultRoute() const;

  // One look at the folder, as the worker makes on each tick: reloads when a file's name,
  // modification time, size or contents changed. True when it reloaded.
  bool Poll();

 private:
  friend std::expected<std::shared_ptr<Engine>, util::Error> NewActive(const std::string&,
                                                                       std::string_view, Options);
  friend class CustomScanner;
  struct FileSig {
    std::int64_t mtimeNs = 0;
    std::int64_t size = 0;
    std::string sha;  // SHA-256, 32 bytes
    bool operator==(const FileSig&) const = default;
  };
  using Sigs = std::map<std::string, FileSig>;
  using ProfileMap = std::map<std::string, std::shared_ptr<const detail::Loaded>, std::less<>>;

  Engine(std::string dir, Options opts);
  [[nodiscard]] static std::expected<Sigs, util::Error> snapshot(const std::string& dir);
  void load(Sigs sigs);
  void run(std::stop_token stop, util::Context ctx);
  // The active profile as loaded (immutable); held only while copying the pointer.
  [[nodiscard]] std::shared_ptr<const detail::Loaded> activeLoaded() const;

  const std::string dir_;
  const Options opts_;

  mutable std::shared_mutex mu_;  // guards everything down to generation_
  ProfileMap profiles_;
  std::string active_;
  Loading last_;
  Sigs sigs_;
  std::uint64_t generation_ = 0;

  std::mutex pollMu_;    // one look at the folder at a time
  std::mutex workerMu_;  // Start and Close
  bool started_ = false;
  std::jthread worker_;
};

// The scanner of the active profile's custom rules (the gateway set's extra slot). Findings are
// of type "custom:" + id, in rule order, unsorted. A null engine finds nothing.
[[nodiscard]] std::shared_ptr<const scanner::Scanner> NewCustomScanner(
    std::shared_ptr<const Engine> eng);

}  // namespace velmora::policy
