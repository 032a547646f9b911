/*
 * Turns scanned text into a checked vault transfer payload, or into a refusal that says what is
 * wrong with it. The text passes through three stages: cutting out the braces, parsing them as a
 * JSON object, and reading typed members through one `Reader`. Only then are the values judged, in
 * an order that gives the most fitting message first.
 */
#include "desktop/transfer_codes.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

using Json = nlohmann::json;
using util::Error;

// The object from the first "{" to the last "}", or nothing when they are missing or reversed.
std::optional<std::string_view> braces(std::string_view text) {
  // `scan {"v":2} now` gives `{"v":2}`. Two objects in one text give a span over both, which then
  // fails to parse.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  return text.substr(open, close - open + 1);
}

// Decoding follows Go's encoding/json into typed fields: unknown members are ignored, null
// leaves the zero value, and a member of the wrong type makes the whole object unreadable.
struct Reader {
  const Json& obj;
  // Stays false after the first bad member, so the caller can read all members and check once at
  // the end.
  bool ok = true;

  template <typename Int>
  Int integer(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    // The JSON library keeps non-negative whole numbers as unsigned and also counts them as
    // integers, so this test has to come first. With `Int` as `int`, 3000000000 exceeds 2147483647
    // and clears `ok`; so does 2.0, which is stored as a float.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return static_cast<Int>(u);
    } else if (it->is_number_integer()) {
      const auto s = it->get<std::int64_t>();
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
    return it->get<std::string>();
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
        // A null element becomes an empty string and still counts as an entry.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        ok = false;
        return {};
      }
    }
    return out;
  }
};

std::optional<Json> object(std::string_view part) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  Json j = Json::parse(part, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::expected<vaultQRPayload, Error> parseVaultQR(std::string_view text) {
  auto part = braces(text);
  if (!part) return std::unexpected(Error("this is not a vault transfer code: no data found"));
  auto j = object(*part);
  if (!j)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  Reader r{*j};
  vaultQRPayload p;
  p.V = r.integer<int>("v");
  p.Kind = r.text("kind");
  p.Role = r.text("role");
  p.Addr = r.texts("addr");
  p.PIN = r.text("pin");
  p.Name = r.text("name");
  // Must precede the version test: a `v` of the wrong type reads as 0 and would otherwise be
  // reported as a device join code.
  if (!r.ok)
    return std::unexpected(Error("this is not a vault transfer code: the data cannot be read"));
  // A missing or null `v` also reads as 0 and ends here. Tested before the general mismatch below,
  // which would call these codes newer.
  if (p.V == 0 || p.V == 1)
    return std::unexpected(Error("this is a device join code, not a vault transfer code"));
  if (p.V != vaultQRVersion)
    return std::unexpected(Error("the code was created by a newer version of the app"));
  if (p.Kind != "vault") return std::unexpected(Error("this is not a vault transfer code"));
  if (p.Role != "give" && p.Role != "take")
    return std::unexpected(Error("the code does not say who gives the vault"));
  if (p.Addr.empty()) return std::unexpected(Error("the code has no device address"));
  // Surplus addresses are dropped, not refused: of 11, the first 8 stay.
  if (p.Addr.size() > maxVaultAddrs) p.Addr.resize(maxVaultAddrs);
  if (p.PIN.empty()) return std::unexpected(Error("the code has no access code"));
  return p;
}

}  // namespace velmora::desktop
