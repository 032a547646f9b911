/*
 * Turns a JSON list of data classes into a checked, indexed registry and answers lookups on one
 * process-wide copy. Parsing runs in two passes: decoding accepts known keys and JSON types, then
 * validation checks values and the rules that tie fields together, so lookups can rely on both. A
 * small scanner checks the documentation template's actions without rendering them. Start-up joins
 * the two checks and publishes the registry through an atomic pointer; lookups that need the
 * registry read that pointer and abort while it is still null.
 */
#include "registry/registry.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/strfmt.hpp"

namespace velmora::registry {

namespace {

using util::Error;
using util::quote;
using util::sprintf;
using json = nlohmann::json;

// Validation compares exact bytes against these sets, so "PII" is refused. This one also backs
// `ValidCategory`, and `IsPII` spells "pii" itself: a renamed category has to change in both
// places.
constexpr std::array<std::string_view, 4> categorySet{"secrets", "pii", "infrastructure",
                                                      "business"};
constexpr std::array<std::string_view, 4> riskSet{"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 4> actionSet{"block", "tokenize", "redact", "mask"};
constexpr std::array<std::string_view, 4> coverageSet{CoverageBuiltin, CoveragePreset,
                                                      CoverageCustom, CoveragePlanned};
// One letter plus 2 to 31 more characters gives ids of 3 to 32 bytes: "aws_key" passes, "ab" and
// "1ab" do not. The text is also quoted in the error message.
constexpr std::string_view idPattern = "^[a-z][a-z0-9_]{2,31}$";
// Two words and a space give `matchesEmpty` word starts, word ends, letters and a blank to try a
// pattern on.
constexpr std::string_view emptyProbe = "probe probe";

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// Compiled on first use and then shared; C++ makes the initialisation of a local static
// thread-safe.
const RE2& idRe() {
  static const RE2 re{std::string(idPattern)};
  return re;
}

// Decoding errors carry the decoder's wording so a broken document says where it broke.
struct DecodeError {
  // Has no base class, so the handler for `json::exception` would not catch it. `decode` needs its
  // own handler, and the helpers that throw this must run inside that `try`.
  std::string msg;
};

std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Always throws. Callers go straight on to read the value as the wanted type, so it must not
// return.
void wrongType(const json& v, std::string_view field, std::string_view want) {
  throw DecodeError{sprintf("json: cannot unmarshal %s into field %s of type %.*s",
                            typeName(v).c_str(), quote(field).c_str(),
                            static_cast<int>(want.size()), want.data())};
}

// A JSON null leaves the field at its zero value.
void readString(const json& v, std::string_view field, std::string& out) {
  // A missing key and an explicit null end up the same: an empty string, which validation then
  // refuses where the field is required.
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(v, field, "string");
  out = v.get<std::string>();
}

void unknownField(const std::string& key) {
  throw DecodeError{"json: unknown field " + quote(key)};
}

PresetRule decodePreset(const json& o) {
  if (!o.is_object()) wrongType(o, "preset_rule", "object");
  PresetRule p;
  for (const auto& [k, v] : o.items()) {
    if (k == "kind") {
      readString(v, k, p.Kind);
    } else if (k == "pattern") {
      readString(v, k, p.Pattern);
    } else if (k == "terms") {
      // Null for the whole list means no terms, but a null inside the list fails the string check
      // below.
      if (v.is_null()) continue;
      if (!v.is_array()) wrongType(v, k, "[]string");
      for (const auto& t : v) {
        if (!t.is_string()) wrongType(t, k, "string");
        p.Terms.push_back(t.get<std::string>());
      }
    } else if (k == "ignore_case") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) wrongType(v, k, "bool");
      p.IgnoreCase = v.get<bool>();
    } else if (k == "action") {
      readString(v, k, p.Action);
    } else if (k == "risk") {
      readString(v, k, p.Risk);
    } else {
      unknownField(k);
    }
  }
  return p;
}

Entry decodeEntry(const json& o) {
  if (!o.is_object()) wrongType(o, "entry", "object");
  Entry e;
  for (const auto& [k, v] : o.items()) {
    if (k == "id") {
      readString(v, k, e.ID);
    } else if (k == "category") {
      readString(v, k, e.Category);
    } else if (k == "risk") {
      readString(v, k, e.Risk);
    } else if (k == "default_action") {
      readString(v, k, e.DefaultAction);
    } else if (k == "coverage") {
      readString(v, k, e.Coverage);
    } else if (k == "detector") {
      readString(v, k, e.Detector);
    } else if (k == "title_en") {
      readString(v, k, e.TitleEN);
    } else if (k == "title_ru") {
      readString(v, k, e.TitleRU);
    } else if (k == "evidence") {
      readString(v, k, e.Evidence);
    } else if (k == "preset_rule") {
      // Null leaves the optional unset, while `{}` sets it to a rule with empty fields. Validation
      // tells them apart: `{}` on a builtin class is refused for having a rule at all, and on a
      // preset class for its empty action.
      if (!v.is_null()) e.Preset = decodePreset(v);
    } else {
      unknownField(k);
    }
  }
  return e;
}

std::expected<std::vector<Entry>, Error> decode(util::ByteView doc) {
  try {
    const json root = json::parse(doc.begin(), doc.end());
    std::vector<Entry> out;
    // A null document passes here as an empty list and is then refused by `validate` as "registry:
    // empty".
    if (root.is_null()) return out;
    // Needed before the loop: iterating a JSON object would walk its values as if they were
    // entries.
    if (!root.is_array()) wrongType(root, "registry", "[]Entry");
    for (const auto& o : root) out.push_back(decodeEntry(o));
    return out;
  } catch (const DecodeError& e) {
    return std::unexpected(Error("registry: invalid JSON: " + e.msg));
  } catch (const json::exception& e) {
    return std::unexpected(Error(std::string("registry: invalid JSON: ") + e.what()));
  }
}

// Only the space character counts as blank; an empty text is blank too, since the search finds
// nothing.
bool blank(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string_view::npos;
}

// True when the pattern can stop without consuming anything at some place of the probe.
bool matchesEmpty(const RE2& re) {
  const re2::StringPiece text(emptyProbe.data(), emptyProbe.size());
  // Every start from 0 up to and including the end is tried, since one place may not show the
  // problem. `(probe)?` takes five bytes at 0 but nothing at 1, so it is caught on the second try;
  // `$` is caught only at the end. Passing the whole text with an offset keeps the real neighbours
  // visible to `^` and `\b`.
  for (std::size_t p = 0; p <= text.size(); ++p) {
    re2::StringPiece m;
    if (re.Match(text, p, text.size(), RE2::ANCHOR_START, &m, 1) && m.empty()) return true;
  }
  return false;
}

std::expected<void, Error> validatePreset(const PresetRule& p) {
  if (!in(actionSet, p.Action))
    return std::unexpected(Error("preset_rule: unknown action " + quote(p.Action)));
  if (!in(riskSet, p.Risk))
    return std::unexpected(Error("preset_rule: unknown risk " + quote(p.Risk)));
  if (p.Kind == "regex") {
    // Pattern and terms exclude each other, so a rule cannot carry a part its kind would ignore.
    if (p.Pattern.empty() || !p.Terms.empty())
      return std::unexpected(Error("preset_rule: regex needs pattern and no terms"));
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller
    // instead.
    opts.set_log_errors(false);
    const RE2 re(p.Pattern, opts);
    if (!re.ok()) return std::unexpected(Error("preset_rule: invalid regex: " + re.error()));
    if (matchesEmpty(re))
      return std::unexpected(Error("preset_rule: regex matches an empty string"));
    return {};
  }
  if (p.Kind == "terms") {
    if (p.Terms.empty() || !p.Pattern.empty())
      return std::unexpected(Error("preset_rule: terms needs terms and no pattern"));
    // The limit is in bytes, not characters: "ab" is refused, while two Cyrillic letters take four
    // bytes in UTF-8 and pass.
    for (const auto& t : p.Terms)
      if (t.size() < 3)
        return std::unexpected(Error("preset_rule: term " + quote(t) + " is shorter than 3 bytes"));
    return {};
  }
  return std::unexpected(Error("preset_rule: unknown kind " + quote(p.Kind)));
}

// Stops at the first failure, in document order.
std::expected<void, Error> validate(const std::vector<Entry>& list) {
  if (list.empty()) return std::unexpected(Error("registry: empty"));
  // The keys are views into the ids of `list`, which stays unchanged for the whole loop.
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Entry& e = list[i];
    // The index counts from zero, so the second entry is reported as entry[1]. The id is quoted
    // because it has not been checked yet.
    const std::string where = sprintf("entry[%zu] (%s)", i, quote(e.ID).c_str());
    auto fail = [&](const std::string& rest) {
      return std::unexpected(Error(where + ": " + rest));
    };
    if (!RE2::FullMatch(e.ID, idRe())) return fail("id must match " + std::string(idPattern));
    if (!seen.emplace(e.ID, true).second) return fail("duplicate id");
    if (!in(categorySet, e.Category)) return fail("unknown category " + quote(e.Category));
    if (!in(riskSet, e.Risk)) return fail("unknown risk " + quote(e.Risk));
    if (!in(actionSet, e.DefaultAction))
      return fail("unknown default_action " + quote(e.DefaultAction));
    if (!in(coverageSet, e.Coverage)) return fail("unknown coverage " + quote(e.Coverage));
    if (blank(e.TitleEN) || blank(e.TitleRU)) return fail("title_en and title_ru are required");
    // Coverage is known to be one of four values by now, so the last branch means custom or
    // planned. Builtin needs a detector and no rule, preset a rule and no detector, and the other
    // two take neither.
    if (e.Coverage == CoverageBuiltin) {
      if (e.Detector.empty()) return fail("builtin class needs a detector");
      if (e.Preset) return fail("builtin class must not have preset_rule");
    } else if (e.Coverage == CoveragePreset) {
      if (!e.Detector.empty()) return fail("preset class is a custom rule, not a detector");
      if (!e.Preset) return fail("preset class needs preset_rule");
      if (auto ok = validatePreset(*e.Preset); !ok)
        return std::unexpected(Error::wrap(where, ok.error()));
    } else {
      if (!e.Detector.empty()) return fail(e.Coverage + " class must not name a detector");
      if (e.Preset) return fail(e.Coverage + " class must not have preset_rule");
    }
  }
  return {};
}

// Set once by mustLoad; never changed or freed afterwards.
std::atomic<const Registry*> stdReg{nullptr};
std::once_flag stdOnce;

const Registry& stdRegistry() {
  // Acquire pairs with the release store in `mustLoad`: a thread that sees the pointer also sees
  // the finished registry behind it.
  const Registry* r = stdReg.load(std::memory_order_acquire);
  if (r == nullptr) {
    std::fprintf(stderr, "registry: read before start-up loaded it\n");
    std::abort();
  }
  return *r;
}

// --- the documentation template ------------------------------------------------------------------

constexpr std::string_view tplOpen = "<<";
constexpr std::string_view tplClose = ">>";
constexpr std::array<std::string_view, 2> tplFunctions{"join", "cell"};
// Each of these opens a block when it is the first word of an action, and needs its own "end".
constexpr std::array<std::string_view, 3> tplBlocks{"range", "if", "with"};
// Accepted as names without being functions. Of these, only "else" matters to the block check.
constexpr std::array<std::string_view, 4> tplWords{"else", "nil", "true", "false"};

Error tplError(int line, const std::string& what) {
  return Error(sprintf("registry doc template: line %d: %s", line, what.c_str()));
}

bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool identChar(char c) {
  return identStart(c) || (c >= '0' && c <= '9');
}

// One action's words: literals, fields and variables pass; keywords are returned for the block
// count; any other name must be one of the two functions.
std::expected<std::vector<std::string>, Error> actionWords(std::string_view a, int line) {
  std::vector<std::string> words;
  // Trim markers "<<- " and " ->>" belong to the delimiters.
  if (a.starts_with("- ")) a.remove_prefix(2);
  if (a.ends_with(" -")) a.remove_suffix(2);
  std::string_view trimmed = a;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  // A comment yields no words, so names inside it are neither checked nor counted as blocks.
  if (trimmed.starts_with("/*")) {
    if (!trimmed.ends_with("*/")) return std::unexpected(tplError(line, "unclosed comment"));
    return words;
  }
  std::size_t i = 0;
  while (i < a.size()) {
    const char c = a[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '|' ||
        c == ',') {
      ++i;
    } else if (c == '"' || c == '`' || c == '\'') {
      // A backslash skips the byte after it, except in backquotes, where it is ordinary text. In
      // `"a\"b"` the index goes 1, 2, 4, 5 and stops at the last quote. A backslash at the very
      // end can step past the text, which is why the test below is `>=`.
      std::size_t j = i + 1;
      while (j < a.size() && a[j] != c) j += (c != '`' && a[j] == '\\') ? 2 : 1;
      if (j >= a.size()) return std::unexpected(tplError(line, "unterminated quoted text"));
      i = j + 1;
    } else if (c == '.' || c == '$') {
      // The whole chain is consumed here, so in `.Title.join` the names after the dots are not
      // taken for functions.
      ++i;
      while (i < a.size() && (identChar(a[i]) || a[i] == '.')) ++i;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
      ++i;
      while (i < a.size() && (identChar(a[i]) || a[i] == '.')) ++i;
    } else if (c == ':' || c == '=') {
      ++i;
    } else if (identStart(c)) {
      std::size_t j = i;
      while (j < a.size() && identChar(a[j])) ++j;
      const std::string word(a.substr(i, j - i));
      // `range .Items` returns just "range"; `join .Items ", "` returns nothing, because a known
      // function has no effect on blocks.
      if (word == "end" || in(tplBlocks, word) || in(tplWords, word))
        words.push_back(word);
      else if (!in(tplFunctions, word))
        return std::unexpected(tplError(line, "unknown function " + quote(word)));
      i = j;
    } else {
      return std::unexpected(
          tplError(line, sprintf("unexpected %s in action", quote(std::string(1, c)).c_str())));
    }
  }
  return words;
}

}  // namespace

// The index stores positions, not pointers, so it stays right when the registry is moved, as
// `Parse` and `mustLoad` do. `emplace` keeps the first of two equal ids; lists that come through
// `Parse` have none.
Registry::Registry(std::vector<Entry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) byID_.emplace(entries_[i].ID, i);
}

// The pointer refers into this registry's own list and lasts as long as that list does. The map's
// `std::less<>` allows the lookup without building a string.
const Entry* Registry::find(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &entries_[it->second];
}

std::expected<Registry, util::Error> Parse(util::ByteView doc) {
  auto list = decode(doc);
  if (!list) return std::unexpected(list.error());
  if (auto ok = validate(*list); !ok) return std::unexpected(ok.error());
  return Registry(std::move(*list));
}

std::expected<Registry, util::Error> Load() {
  return Parse(util::asBytes(Embedded()));
}

std::expected<void, util::Error> checkDocTemplate(std::string_view tpl) {
  std::vector<std::pair<std::string, int>> open;  // blocks waiting for their "end"
  std::size_t pos = 0;
  auto lineAt = [&tpl](std::size_t at) {
    // Lines count from 1: the newlines before the position, plus one.
    return 1 + static_cast<int>(std::count(tpl.begin(), tpl.begin() + at, '\n'));
  };
  for (;;) {
    const std::size_t start = tpl.find(tplOpen, pos);
    if (start == std::string_view::npos) break;
    const int line = lineAt(start);
    const std::size_t body = start + tplOpen.size();
    const std::size_t end = tpl.find(tplClose, body);
    // A second "<<" before the next ">>" means the first was never closed: in `a <<b <<end>>` the
    // nested one is at 6 and the close at 11. Quotes are not considered here, so quoted text
    // inside an action cannot contain either delimiter.
    const std::size_t nested = tpl.find(tplOpen, body);
    if (end == std::string_view::npos || (nested != std::string_view::npos && nested < end))
      return std::unexpected(tplError(line, "unclosed action"));
    auto words = actionWords(tpl.substr(body, end - body), line);
    if (!words) return std::unexpected(words.error());
    if (!words->empty()) {
      const std::string& first = words->front();
      // Only the first word decides. `else if .X` starts with "else", so it continues the open
      // block and adds none that would need a second "end".
      if (in(tplBlocks, first)) {
        open.emplace_back(first, line);
      } else if (first == "end") {
        if (open.empty()) return std::unexpected(tplError(line, "unexpected end"));
        open.pop_back();
      } else if (first == "else" && open.empty()) {
        return std::unexpected(tplError(line, "unexpected else"));
      }
    }
    pos = end + tplClose.size();
  }
  // The innermost open block is reported. After `<<range .A>><<if .B>><<end>>` the "end" has
  // closed the "if", so the error names "range" and the line it began on.
  if (!open.empty())
    return std::unexpected(
        tplError(open.back().second, "unclosed " + quote(open.back().first) + " block"));
  return {};
}

std::expected<Registry, util::Error> loadChecked(std::string_view doc, std::string_view tpl) {
  auto r = Parse(util::asBytes(doc));
  if (!r) return std::unexpected(r.error());
  if (auto ok = checkDocTemplate(tpl); !ok) return std::unexpected(ok.error());
  return r;
}

void mustLoad(std::string_view doc, std::string_view tpl) {
  // Callers that arrive during the first call wait until it finishes, so the pointer is set when
  // any of them returns.
  std::call_once(stdOnce, [doc, tpl] {
    auto loaded = loadChecked(doc, tpl);
    if (!loaded) {
      std::fprintf(stderr, "velmora: %s\n", loaded.error().text().c_str());
      std::exit(1);
    }
    // Lives for the rest of the process: readers hold plain references into it.
    stdReg.store(new Registry(std::move(*loaded)), std::memory_order_release);
  });
}

// Returns a copy of the whole list, so callers may change it freely; the lookups by id avoid that
// cost.
std::vector<Entry> Entries() {
  return stdRegistry().entries();
}

bool IsBuiltin(std::string_view id) {
  const Entry* e = stdRegistry().find(id);
  return e != nullptr && e->Coverage == CoverageBuiltin;
}

// Reads the fixed set, not the loaded registry, so it works before `mustLoad` as well.
bool ValidCategory(std::string_view category) {
  return in(categorySet, category);
}

// An unknown id gives no value, which lets callers tell it from a known class; `IsBuiltin` and
// `IsPII` answer false for both unknown and non-matching ids.
std::optional<std::string> DefaultAction(std::string_view id) {
  const Entry* e = stdRegistry().find(id);
  if (e == nullptr) return std::nullopt;
  return e->DefaultAction;
}

bool IsPII(std::string_view id) {
  const Entry* e = stdRegistry().find(id);
  return e != nullptr && e->Category == "pii";
}

std::string escapeCell(std::string_view s) {
  if (s.empty()) return "—";
  std::string out;
  for (char c : s) {
    // `a|b` becomes `a\|b`. Going byte by byte is fine for UTF-8, where the byte of "|" does not
    // occur inside a longer character.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmora::registry
