#include <limits>
#include <optional>

#include "desktop/sync/join.hpp"
#include "util/json_writer.hpp"

namespace velmora::desktop {
namespace {

// A member read the way the other device codes are read: absent or null is empty, any other
// type makes the whole code unreadable.
bool textMember(const util::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool versionMember(const util::Json& obj, std::int64_t& out) {
  auto it = obj.find("v");
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return out >= std::numeric_limits<int>::min();
}

// The parsed tree holds its own copy of the key.
void wipeKeyMember(util::Json& obj) {
  auto it = obj.find("secret_key");
  if (it != obj.end() && it->is_string()) util::wipe(it->get_ref<std::string&>());
}

}  // namespace

const util::Error& errJoinServerContour() {
  static const util::Error e(
      "the sync server address cannot be used to connect devices: https is required, http is "
      "allowed only for localhost");
  return e;
}

util::Error contourRefusal(const util::Error& cause) {
  return util::Error::wrapText(errJoinServerContour().text() + " (" + cause.text() + ")", cause);
}

std::expected<JoinRequestDto, util::Error> ParseJoinQR(std::string_view text) {
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(util::Error("this is not a join code: no vault data found"));
  const util::Error unreadable("this is not a join code: the data cannot be read");
  const std::string_view part = text.substr(open, close - open + 1);
  if (part.size() > maxJoinQRBytes) return std::unexpected(unreadable);
  util::Json j = util::Json::parse(part, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(unreadable);
  JoinRequestDto out;
  std::int64_t v = 0;
  if (!versionMember(j, v) || !textMember(j, "vault_id", out.VaultID) ||
      !textMember(j, "server_url", out.ServerURL) || !textMember(j, "secret_key", out.SecretKey)) {
    wipeKeyMember(j);
    return std::unexpected(unreadable);
  }
  wipeKeyMember(j);
  if (v != 0 && v != joinQRVersion)
    return std::unexpected(util::Error("the join code was created by a newer version of the app"));
  if (out.VaultID.empty() || out.ServerURL.empty() || out.SecretKey.empty())
    return std::unexpected(util::Error("the join code has no vault id, server address or key"));
  return out;
}

std::string joinQRText(std::string_view vaultId, std::string_view serverURL,
                       std::string_view secretKey) {
  return util::writeJson([&](util::JsonWriter& w) {
    w.beginObject();
    w.key("v");
    w.integer(joinQRVersion);
    w.key("vault_id");
    w.string(vaultId);
    w.key("server_url");
    w.string(serverURL);
    w.key("secret_key");
    w.string(secretKey);
    w.endObject();
  });
}

}  // namespace velmora::desktop
