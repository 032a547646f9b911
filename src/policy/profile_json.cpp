// Strict decoding and encoding of profile files.
#include <sstream>

#include "policy/policy.hpp"
#include "util/detail/utf8.hpp"
#include "util/json.hpp"
#include "util/strfmt.hpp"

namespace velmora::policy {

namespace {

using util::Json;

// Carries the first decoding problem out of the nested readers. DecodeProfile walks the root
// object, keyOf maps each member name to a key of the format, and the read and decode functions
// store the value in the Profile. They return nothing, so throwing is how they fail; DecodeProfile
// turns the throw into a util::Error and drops the half-filled profile.
struct DecodeError {
  std::string msg;
};

// Integers, unsigned and floating-point values are separate types in the JSON library; the default
// case reports them all as "number".
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The path uses the format's own key, not the file's spelling, and no array index: "ACTION": 5 in
// a rule gives "json: cannot unmarshal number into Go struct field Profile.rules.action of type
// string".
[[noreturn]] void wrongType(const Json& v, const std::string& path, std::string_view want) {
  throw DecodeError{"json: cannot unmarshal " + typeName(v) + " into Go struct field " + path +
                    " of type " + std::string(want)};
}

// A member name folded the way the decoder matches names without regard to case: ASCII letters
// lowered, and the two non-ASCII letters whose simple folding is ASCII (KELVIN SIGN, LONG S).
// Every key of the format is ASCII, so nothing else can match.
std::optional<std::string> foldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto [r, n] = util::detail::decodeRune(name, i);
    // A width of zero has to end the walk here, since i would otherwise never advance.
    if (n == 0) return std::nullopt;
    i += n;
    if (r >= 'A' && r <= 'Z')
      out += static_cast<char>(r + ('a' - 'A'));
    else if (r < 0x80)
      out += static_cast<char>(r);
    else if (r == 0x212A)
      out += 'k';
    else if (r == 0x017F)
      out += 's';
    else
      return std::nullopt;
  }
  return out;
}

// The key of the format `name` stands for, or nothing.
template <std::size_t N>
std::optional<std::string_view> matchKey(const std::string& name,
                                         const std::array<std::string_view, N>& keys) {
  for (auto k : keys)
    if (name == k) return k;
  // The folded name is all lower case, so a key with a capital letter in the tables could be
  // matched only by its exact spelling. "Rules" folds to "rules" and matches.
  const auto folded = foldName(name);
  if (!folded) return std::nullopt;
  for (auto k : keys)
    if (*folded == k) return k;
  return std::nullopt;
}

// The view returned points into the static key table, not into name, so it stays valid after the
// JSON value is gone.
template <std::size_t N>
std::string_view keyOf(const std::string& name, const std::array<std::string_view, N>& keys) {
  auto k = matchKey(name, keys);
  if (!k) throw DecodeError{"json: unknown field " + util::quote(name)};
  return *k;
}

void readString(const Json& v, const std::string& path, std::string& out) {
  // Null clears the string instead of skipping it: when "name" and "Name" both occur, a null
  // visited second wipes the value stored first.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_string()) wrongType(v, path, "string");
  out = v.get<std::string>();
}

void readBool(const Json& v, const std::string& path, bool& out) {
  if (v.is_null()) {
    out = false;
    return;
  }
  if (!v.is_boolean()) wrongType(v, path, "bool");
  out = v.get<bool>();
}

// An array member: null empties it; each element decodes into a fresh value.
template <typename T, typename F>
void readArray(const Json& v, const std::string& path, std::string_view type, std::vector<T>& out,
               F&& element) {
  // Clearing comes before the null and type checks, so a second spelling of the same member
  // replaces the earlier list and does not append to it.
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) wrongType(v, path, type);
  for (const auto& e : v) {
    T item{};
    element(e, item);
    out.push_back(std::move(item));
  }
}

// Each key listed here needs its own branch in the decoder that uses the table. A key without one
// would pass keyOf and its value would be dropped silently, while a branch without a key is never
// reached.
constexpr std::array<std::string_view, 4> profileKeys{"name", "rules", "custom_rules", "routes"};
constexpr std::array<std::string_view, 3> ruleKeys{"type", "contains", "action"};
constexpr std::array<std::string_view, 8> customKeys{"id",          "kind",   "terms", "pattern",
                                                     "ignore_case", "action", "risk",  "category"};
constexpr std::array<std::string_view, 3> routeKeys{"default", "contains_pii", "critical"};

// An object member decodes into the value it already has, as a repeated member would.
void decodeRule(const Json& o, Rule& r) {
  const std::string at = "Profile.rules";
  // Returning early leaves the fresh item as it is, and readArray still appends it: "rules":
  // [null] yields one rule with three empty strings, so later elements keep their positions.
  if (o.is_null()) return;
  if (!o.is_object()) wrongType(o, at, "policy.Rule");
  for (const auto& [name, v] : o.items()) {
    const auto k = keyOf(name, ruleKeys);
    const std::string path = at + "." + std::string(k);
    if (k == "type") readString(v, path, r.Type);
    if (k == "contains") readString(v, path, r.Contains);
    if (k == "action") readString(v, path, r.Action);
  }
}

void decodeCustomRule(const Json& o, CustomRule& r) {
  const std::string at = "Profile.custom_rules";
  if (o.is_null()) return;
  if (!o.is_object()) wrongType(o, at, "policy.CustomRule");
  for (const auto& [name, v] : o.items()) {
    const auto k = keyOf(name, customKeys);
    const std::string path = at + "." + std::string(k);
    if (k == "id") readString(v, path, r.ID);
    if (k == "kind") readString(v, path, r.Kind);
    if (k == "pattern") readString(v, path, r.Pattern);
    if (k == "action") readString(v, path, r.Action);
    if (k == "risk") readString(v, path, r.Risk);
    if (k == "category") readString(v, path, r.Category);
    if (k == "ignore_case") readBool(v, path, r.IgnoreCase);
    if (k == "terms")
      readArray(v, path, "[]string", r.Terms,
                [&](const Json& e, std::string& t) { readString(e, path, t); });
  }
}

void decodeRoutes(const Json& o, RouteConfig& r) {
  const std::string at = "Profile.routes";
  // Unlike the lists, routes are not reset first. Null changes nothing, and a second spelling such
  // as "Routes" overwrites only the members it names.
  if (o.is_null()) return;
  if (!o.is_object()) wrongType(o, at, "policy.RouteConfig");
  for (const auto& [name, v] : o.items()) {
    const auto k = keyOf(name, routeKeys);
    const std::string path = at + "." + std::string(k);
    if (k == "default") readString(v, path, r.Default);
    if (k == "contains_pii") readString(v, path, r.ContainsPII);
    if (k == "critical") readString(v, path, r.Critical);
  }
}

}  // namespace

std::expected<Profile, util::Error> DecodeProfile(util::ByteView data) {
  Profile p;
  try {
    // A stream read takes the first JSON value and leaves whatever follows it unread.
    std::istringstream in(std::string(util::asChars(data)));
    Json root;
    in >> root;
    // A bare null gives an empty profile without an error, as {} does. Missing members are not
    // reported here either; checking the content is left to ValidateProfile.
    if (root.is_null()) return p;
    if (!root.is_object())
      throw DecodeError{"json: cannot unmarshal " + typeName(root) +
                        " into Go value of type policy.Profile"};
    for (const auto& [name, v] : root.items()) {
      const auto k = keyOf(name, profileKeys);
      const std::string path = "Profile." + std::string(k);
      if (k == "name") readString(v, path, p.Name);
      if (k == "rules") readArray(v, path, "[]policy.Rule", p.Rules, decodeRule);
      if (k == "custom_rules")
        readArray(v, path, "[]policy.CustomRule", p.CustomRules, decodeCustomRule);
      if (k == "routes") decodeRoutes(v, p.Routes);
    }
  } catch (const DecodeError& e) {
    return std::unexpected(util::Error(e.msg));
  } catch (const Json::exception& e) {
    // Malformed JSON, including empty input, ends up here with the library's own message.
    return std::unexpected(util::Error(e.what()));
  }
  return p;
}

std::string EncodeProfile(const Profile& p) {
  // Starting from an explicit array makes a profile without rules encode as "rules":[]; a default
  // Json value would come out as null.
  Json rules = Json::array();
  for (const auto& r : p.Rules) {
    Json o = {{"type", r.Type}};
    // Members are added in the order of ruleKeys, so "contains" has to go in before "action".
    if (!r.Contains.empty()) o["contains"] = r.Contains;
    o["action"] = r.Action;
    rules.push_back(std::move(o));
  }
  Json doc = {{"name", p.Name}, {"rules", std::move(rules)}};
  // The members left out here and below are those whose empty or false value is also the decoder's
  // default, so they read back unchanged. A new optional member needs the same match.
  if (!p.CustomRules.empty()) {
    Json custom = Json::array();
    for (const auto& r : p.CustomRules) {
      Json o = {{"id", r.ID}, {"kind", r.Kind}};
      if (!r.Terms.empty()) o["terms"] = r.Terms;
      if (!r.Pattern.empty()) o["pattern"] = r.Pattern;
      if (r.IgnoreCase) o["ignore_case"] = true;
      o["action"] = r.Action;
      o["risk"] = r.Risk;
      o["category"] = r.Category;
      custom.push_back(std::move(o));
    }
    doc["custom_rules"] = std::move(custom);
  }
  doc["routes"] = {{"default", p.Routes.Default},
                   {"contains_pii", p.Routes.ContainsPII},
                   {"critical", p.Routes.Critical}};
  // Only numbers can fail to encode, and a profile holds none.
  return util::jsonMarshal(doc).value_or("");
}

}  // namespace velmora::policy
