/*
 * Reads JSON fields and HTTP headers leniently by name but strictly by type, after the manner of
 * Go's decoder. The typed getters all find their field through member and treat absent and null
 * alike, giving a zero value, nullopt or nullptr; a value of another kind becomes an error built
 * by typeError. Pointers handed out borrow from the document passed in, so it must outlive them
 * and stay unmodified.
 */
#include <algorithm>
#include <cctype>
#include <cmath>

#include "llm/detail/wire.hpp"
#include "util/strfmt.hpp"

namespace velmora::llm::detail {

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal with three iterators would otherwise read past
  // the end of a shorter b. The casts are needed since tolower is undefined for negative char
  // values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a copy, so the result does not depend on the input's lifetime; input of whitespace only
// gives an empty string.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

std::optional<std::string> header(const http::Headers& h, std::string_view name) {
  // The first matching header wins when a name is repeated, the opposite of member.
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

const Json* member(const Json& obj, std::string_view name) {
  // Answering nullptr for a non-object lets callers read fields from a null document or array item
  // as if all were absent.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // The loop runs on after a match, so among keys differing only in case, such as "Model" and
  // "model", the last one in the object's iteration order is used.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), name)) found = &it.value();
  return found;
}

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point values are separate types in the library, and all of
    // them are reported as "number".
    default:
      return "number";
  }
}

// Names the kind found and the type wanted: {"model": 5} read with getString reports a number
// where a string was expected.
util::Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return util::Error(util::sprintf("json: cannot unmarshal %s into field %s of type %s",
                                   std::string(kindName(v)).c_str(), util::quote(field).c_str(),
                                   std::string(want).c_str()));
}

std::expected<void, util::Error> wantObject(const Json& v, std::string_view what) {
  // null is let through because it means "leave everything at its default"; the getters then find
  // no fields in it.
  if (v.is_object() || v.is_null()) return {};
  return std::unexpected(
      util::Error(util::sprintf("json: cannot unmarshal %s into %s",
                                std::string(kindName(v)).c_str(), std::string(what).c_str())));
}

// The caller cannot tell an absent field from null or ""; use member directly where that matters.
std::expected<std::string, util::Error> getString(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(typeError(*v, name, "string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::int64_t>, util::Error> getOptInt(const Json& obj,
                                                                  std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Must come before the is_number_integer test, which is also true for unsigned values.
  // 9223372036854775807 still fits, while 9223372036854775808 is refused here instead of wrapping
  // to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(typeError(*v, name, "int64"));
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // A number with a fraction or an exponent does not fill an integer, as in Go.
  return std::unexpected(typeError(*v, name, "int64"));
}

std::expected<std::int64_t, util::Error> getInt(const Json& obj, std::string_view name) {
  auto v = getOptInt(obj, name);
  if (!v) return std::unexpected(v.error());
  // Use getOptInt instead where an explicit 0 has to differ from an absent field.
  return v->value_or(0);
}

std::expected<std::optional<double>, util::Error> getOptNumber(const Json& obj,
                                                               std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Integers are accepted as well, so a temperature of 1 reads as 1.0.
  if (!v->is_number()) return std::unexpected(typeError(*v, name, "float64"));
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::unexpected(typeError(*v, name, "float64"));
  return d;
}

std::expected<bool, util::Error> getBool(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return std::unexpected(typeError(*v, name, "bool"));
  return v->get<bool>();
}

// Has three outcomes: an error for the wrong kind, nullptr for absent or null, and otherwise a
// borrowed pointer. Callers must test the expected first and then the pointer before
// dereferencing.
std::expected<const Json*, util::Error> getArray(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return std::unexpected(typeError(*v, name, "array"));
  return v;
}

std::expected<const Json*, util::Error> getObject(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(typeError(*v, name, "object"));
  return v;
}

std::expected<Json, util::Error> decode(std::string_view body) {
  return util::jsonParse(body);
}

// Returns the first value and the offset just past it, so the caller can inspect what follows.
// Since that value has already parsed, its brackets are known to balance, and counting depth
// without matching their kinds is enough. In [1,"]"] x the bracket inside the string is skipped,
// depth returns to 0 at index 6, and the offset is 7.
std::expected<std::pair<Json, std::size_t>, util::Error> decodeFirst(std::string_view body) {
  auto first = util::jsonParseFirst(body);
  if (!first) return std::unexpected(first.error());
  // The parser does not say where the value ended; the value's own compact form is found again
  // by scanning with the same brackets and strings rules.
  std::size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"') {
        inString = false;
        // Only a string that is itself the whole value ends here; one inside an object or array
        // leaves the scan running.
        if (depth == 0) return std::pair{std::move(*first), i + 1};
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::pair{std::move(*first), i + 1};
    } else if (depth == 0 &&
               (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':')) {
      break;  // the end of a bare literal or number
    }
  }
  // Reached by bare numbers and literals, which have no closing mark: 42 x gives offset 2, and 42
  // alone gives the body's length, also 2.
  return std::pair{std::move(*first), i};
}

std::string encode(const Json& v) {
  auto s = util::jsonMarshal(v);
  // A value that cannot be serialized comes out as the text null, so the caller always gets a
  // string but cannot tell a failure from a real null.
  return s ? std::move(*s) : std::string("null");
}

}  // namespace velmora::llm::detail
