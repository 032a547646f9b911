/*
 * Writes a join code in two forms and reads both back: a JSON object meant for scanning, and a
 * typed line made of the server address and checksummed groups. Reading starts in ParseJoinQR,
 * which sends text without a "{" to parseTypedJoin and parses the rest as JSON between the
 * outermost braces. The typed writer and reader must agree on the byte layout and on
 * typedJoinContext, because the checksum also covers the normalised address. A parsed request
 * comes back without a password, which the caller fills in.
 */
#include <limits>
#include <optional>

#include "core/secret_key.hpp"
#include "desktop/sync/join.hpp"
#include "util/codec.hpp"
#include "util/json_writer.hpp"
#include "util/typed_code.hpp"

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

// Leaves `out` alone when "v" is absent or null, so the caller's 0 comes to mean "no version
// given". Numbers must be integers that fit an int: 2147483647 passes, 2147483648 and 1.5 make the
// code unreadable.
bool versionMember(const util::Json& obj, std::int64_t& out) {
  auto it = obj.find("v");
  if (it == obj.end() || it->is_null()) return true;
  // Unsigned values go first and are checked before the cast: read as signed, 18446744073709551615
  // would become -1 and pass the lower bound below.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  // The parser stores non-negative numbers as unsigned, so only negative ones from a parsed code
  // get here and the lower bound is enough.
  return out >= std::numeric_limits<int>::min();
}

// The parsed tree holds its own copy of the key.
void wipeKeyMember(util::Json& obj) {
  auto it = obj.find("secret_key");
  if (it != obj.end() && it->is_string()) util::wipe(it->get_ref<std::string&>());
}

// The typed form: a tag byte, the 16-byte vault id, the 32-byte secret key.
constexpr std::uint8_t typedJoinV1 = 0x31;
// 49 bytes: the tag at 0, the id at 1 to 16, the key at 17 to 48. The offsets in parseTypedJoin
// and the order of inserts in typedJoinCode follow this layout.
constexpr std::size_t typedJoinLen = 1 + 16 + 32;
constexpr std::string_view httpsScheme = "https://";

// What a typed address means: "https://" when no scheme is given, no trailing "/".
std::string fullServerURL(std::string_view typed) {
  std::string url(typed);
  if (url.find("://") == std::string::npos) url.insert(0, httpsScheme);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The checksum's context: the address in the one form any typing of it comes to.
std::string typedJoinContext(std::string_view server) {
  std::string ctx = "velmora join " + fullServerURL(server);
  for (auto& c : ctx)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ctx;
}

// A typed join code names its server beside the groups: the one word with a ".", ":" or "/".
std::expected<JoinRequestDto, util::Error> parseTypedJoin(std::string_view text) {
  const util::Error notCode("this is not a join code: no vault data found");
  std::string server, groups;
  groups.reserve(text.size());  // grown in place: no freed copy of the key's symbols
  std::size_t i = 0;
  while (i < text.size()) {
    const auto end = text.find_first_of(" \t\r\n", i);
    const auto word = text.substr(i, end == std::string_view::npos ? text.npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    if (word.find_first_of(".:/") != std::string_view::npos) {
      // A second word that looks like an address makes the text ambiguous, so it is refused. The
      // address itself may stand before, after or between the groups.
      if (!server.empty()) return std::unexpected(notCode);
      server = word;
    } else {
      groups += word;
    }
  }
  if (server.empty() || !util::looksTyped(groups)) return std::unexpected(notCode);
  // The address goes into the checksum, so a mistyped server is reported as a typo here, before
  // any server is contacted.
  auto b = util::decodeTypedCode(groups, typedJoinContext(server));
  util::wipe(groups);
  if (!b) {
    if (b.error() == util::TypedCodeFault::Typo)
      return std::unexpected(util::Error("the code has a typo: check it and type it again"));
    return std::unexpected(notCode);
  }
  struct wipeOnReturn {
    util::Bytes& b;
    ~wipeOnReturn() { util::wipeAndClear(b); }
  } wiper{*b};
  const util::Bytes& v = *b;
  // The high half of the tag says "join code" and the low half its version: 0x31 is read, 0x32 is
  // reported as newer, 0x41 as unreadable.
  if (v.empty() || (v[0] & 0xF0) != 0x30)
    return std::unexpected(util::Error("this is not a join code: the data cannot be read"));
  if (v[0] != typedJoinV1)
    return std::unexpected(util::Error("the join code was created by a newer version of the app"));
  // The length is checked after the version, so a newer layout of another size still gets the
  // "newer version" message.
  if (v.size() != typedJoinLen)
    return std::unexpected(util::Error("this is not a join code: the data cannot be read"));
  auto key = core::EncodeSecretKey(util::ByteView(v).subspan(17, 32));
  if (!key) return std::unexpected(util::Error("this is not a join code: the data cannot be read"));
  JoinRequestDto out;
  out.VaultID = util::hexEncode(util::ByteView(v).subspan(1, 16));
  out.ServerURL = fullServerURL(server);
  util::moveWiping(out.SecretKey, *key);
  return out;
}

}  // namespace

std::string typedJoinCode(std::string_view vaultId, std::string_view serverURL,
                          std::string_view secretKey) {
  // An empty result means there is no typed form, not a failure: joinPayload passes it on and
  // JoinInfoDto::toJson then leaves out "code".
  auto id = util::hexDecode(vaultId);
  if (!id || id->size() != 16 || serverURL.empty()) return {};
  auto key = core::DecodeSecretKey(secretKey);
  if (!key) return {};
  util::Bytes b;
  // Reserved at full size so that the inserts never reallocate and leave a freed copy of the key
  // behind.
  b.reserve(typedJoinLen);
  b.push_back(typedJoinV1);
  b.insert(b.end(), id->begin(), id->end());
  b.insert(b.end(), key->view().begin(), key->view().end());
  std::string server = fullServerURL(serverURL);
  if (server.starts_with(httpsScheme)) server.erase(0, httpsScheme.size());
  std::string out = server + " " + util::encodeTypedCode(b, typedJoinContext(server));
  util::wipeAndClear(b);
  return out;
}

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
  // Longer text without a "{" is not tried as a typed code; it falls through to the refusal below.
  if (open == std::string_view::npos && text.size() <= maxJoinQRBytes) return parseTypedJoin(text);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(util::Error("this is not a join code: no vault data found"));
  const util::Error unreadable("this is not a join code: the data cannot be read");
  const std::string_view part = text.substr(open, close - open + 1);
  if (part.size() > maxJoinQRBytes) return std::unexpected(unreadable);
  // Parsing with exceptions off yields a discarded value for broken JSON, which the next line
  // turns into an error.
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
  // A missing version counts as the current one; 2, or a negative number, is refused.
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
