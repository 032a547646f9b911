// Reading the object of a scanned or pasted code the way Go's encoding/json fills typed fields:
// unknown members are ignored, null leaves the zero value, and a member of the wrong type (or a
// number out of the field's range) makes the whole object unreadable.
//
//   auto part = util::bracedObject(text);            // from the first "{" to the last "}"
//   Json j = Json::parse(*part, nullptr, false);
//   util::JsonFields f{j};
//   auto v = f.integer<int>("v");
//   auto name = f.text("name");
//   if (!f.ok) ...
//
// Works on any nlohmann JSON type; holds a reference to the object, nothing else.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

// The text from the first "{" to the last "}", or nothing when they are missing or reversed.
inline std::optional<std::string_view> bracedObject(std::string_view text) {
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  return text.substr(open, close - open + 1);
}

template <class J>
struct JsonFields {
  const J& obj;
  bool ok = true;

  template <typename Int = std::int64_t>
  Int integer(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) {
      const auto u = it->template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return static_cast<Int>(u);
    } else if (it->is_number_integer()) {
      const auto s = it->template get<std::int64_t>();
      if (s >= std::numeric_limits<Int>::min() && s <= std::numeric_limits<Int>::max())
        return static_cast<Int>(s);
    }
    ok = false;
    return 0;
  }

  std::string text(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) {
      ok = false;
      return {};
    }
    return it->template get<std::string>();
  }

  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& e : *it) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.template get<std::string>());
      } else {
        ok = false;
        return {};
      }
    }
    return out;
  }
};

template <class J>
JsonFields(const J&) -> JsonFields<J>;

}  // namespace velmora::util
