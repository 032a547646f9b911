/*
 * Converts the sync configuration and sync state between structs and JSON text, and normalizes the
 * server address. Decoding parses the text, requires a JSON object at the top, then reads members
 * through optString and optBool, so a missing or null member becomes an empty string or false and
 * a wrong type fails the whole decode. The encoders leave out false flags, which the decoders read
 * back as false. Address handling runs from secureServerURL into checkServerScheme, which can also
 * be called alone.
 */
#include "sync/sync.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace velmora::sync {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Returns a view into the caller's buffer, so the result must not outlive it. Input of whitespace
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Go's decoder type rules for the members we read: a wrong type is an error, a missing member
// is the zero value.
Result<std::string> optString(const util::Json& j, const char* key) {
  // The contains test must come first, so that j[key] is reached only for a member that exists.
  if (!j.contains(key) || j[key].is_null()) return std::string();
  if (!j[key].is_string())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j[key].type_name() +
                                       " into Go struct field ." + key + " of type string"));
  return j[key].get<std::string>();
}
Result<bool> optBool(const util::Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return false;
  if (!j[key].is_boolean())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j[key].type_name() +
                                       " into Go struct field ." + key + " of type bool"));
  return j[key].get<bool>();
}

}  // namespace

const util::Error& errEmptyServerAddress() {
  static const util::Error e("server address cannot be empty");
  return e;
}

Result<std::string> encodeSyncConfig(const SyncConfig& c) {
  util::Json j = util::Json::object();
  j["server"] = c.Server;
  j["vault_id"] = c.VaultID;
  if (c.LegacyRevoked) j["legacy_revoked"] = true;
  if (c.RootConfirmed) j["root_confirmed"] = true;
  if (c.RootForeign) j["root_foreign"] = true;
  return util::jsonMarshal(j);
}

Result<SyncConfigFile> decodeSyncConfig(std::string_view text) {
  auto j = util::jsonParse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j->type_name() +
                                       " into Go value of type main.syncConfigFile"));
  SyncConfigFile f;
  auto server = optString(*j, "server");
  auto vault = optString(*j, "vault_id");
  auto token = optString(*j, "token");
  auto legacy = optBool(*j, "legacy_revoked");
  auto root = optBool(*j, "root_confirmed");
  auto foreign = optBool(*j, "root_foreign");
  // All six members are read before any error is looked at, so with several bad ones the first in
  // this order is reported, strings before flags. The lists hold pointers to avoid copying the
  // results.
  for (const auto* e : {&server, &vault, &token})
    if (!*e) return std::unexpected(e->error());
  for (const auto* e : {&legacy, &root, &foreign})
    if (!*e) return std::unexpected(e->error());
  f.config.Server = std::move(*server);
  f.config.VaultID = std::move(*vault);
  // The token is kept outside config, so encodeSyncConfig, which takes only a SyncConfig, does not
  // write it back.
  f.fileToken = std::move(*token);
  f.config.LegacyRevoked = *legacy;
  f.config.RootConfirmed = *root;
  f.config.RootForeign = *foreign;
  return f;
}

Result<std::string> encodeSyncState(const SyncState& s) {
  util::Json j = util::Json::object();
  if (s.deleted) {
    // Created before the loop so that an empty map is written as {} and stays distinct from the
    // null of an absent one.
    j["deleted"] = util::Json::object();
    for (const auto& [id, rev] : *s.deleted) j["deleted"][id] = rev;
  } else {
    j["deleted"] = nullptr;
  }
  j["last_sync"] = s.lastSync;
  if (s.bootstrapPending) j["bootstrap_pending"] = true;
  return util::jsonMarshal(j);
}

Result<SyncState> decodeSyncState(std::string_view text) {
  auto j = util::jsonParse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + j->type_name() +
                                       " into Go value of type main.SyncState"));
  SyncState s;
  if (j->contains("deleted") && !(*j)["deleted"].is_null()) {
    const auto& d = (*j)["deleted"];
    if (!d.is_object())
      return std::unexpected(util::Error(std::string("json: cannot unmarshal ") + d.type_name() +
                                         " into Go struct field SyncState.deleted of type "
                                         "map[string]uint64"));
    // Engages the optional even when the object has no entries, so {} decodes to an empty map,
    // while null or a missing member leaves it unset.
    s.deleted.emplace();
    for (const auto& [id, rev] : d.items()) {
      // Unlike the top-level members, a null revision is an error here. A negative or fractional
      // number is refused too, and the message quotes it: -1 is reported as "number -1". Keys are
      // taken as they are; the run decodes each id before its final deletions.
      if (!rev.is_number_unsigned())
        return std::unexpected(
            util::Error("json: cannot unmarshal " +
                        std::string(rev.is_number() ? "number " + rev.dump() : rev.type_name()) +
                        " into Go struct field SyncState.deleted of type uint64"));
      (*s.deleted)[id] = rev.get<std::uint64_t>();
    }
  }
  auto last = optString(*j, "last_sync");
  if (!last) return std::unexpected(last.error());
  s.lastSync = std::move(*last);
  auto pending = optBool(*j, "bootstrap_pending");
  if (!pending) return std::unexpected(pending.error());
  s.bootstrapPending = *pending;
  return s;
}

Result<std::string> secureServerURL(std::string_view address) {
  std::string s(trim(address));
  if (s.empty()) return std::unexpected(errEmptyServerAddress());
  // Looks for "://" and not a bare colon, so "host:8443/" counts as having no scheme and gets
  // https, then loses its slash below. An explicit scheme is kept for checkServerScheme to judge.
  if (s.find("://") == std::string::npos) s = "https://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto c = checkServerScheme(s); !c) return std::unexpected(c.error());
  return s;
}

// Trims again because callers may pass an address that has not been through secureServerURL. A
// parse failure gets a fixed message in place of the parser's own error.
Status checkServerScheme(std::string_view address) {
  auto u = util::Url::parse(trim(address));
  if (!u) return std::unexpected(util::Error("invalid sync server address"));
  const std::string host = u->hostname();
  if (host.empty()) return std::unexpected(util::Error("the sync server address has no host"));
  return http::checkExplicitScheme(u->scheme, host);
}

}  // namespace velmora::sync
