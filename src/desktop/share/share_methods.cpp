// The share service, the App's share-link methods over it and their bindings.
#include <algorithm>
#include <limits>

#include "core/session.hpp"
#include "core/share_envelope.hpp"
#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/share/share_service.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

namespace {

// Large enough for the answer that carries a 65536-byte envelope: its base64 (87384 characters)
// plus the "rev" and "mac" members.
constexpr std::size_t kEnvelopeAnswerCap = 87384 + 4096;

void wipeBytes(util::Bytes& b) {
  util::wipe(b);
}

// The text registerVault gives a token with control characters; here such a token is just an
// answer we cannot use.
bool isControlTokenErr(const util::Error& e) {
  // Matches the exact wording, so a change to the text in registerVault must be made here too, or
  // create would log and return that text unchanged.
  return e.text() == "sync: the token contains control characters";
}

}  // namespace

util::Json ShareCapabilityDto::toJson() const {
  util::Json j = util::Json::object();
  // The members live in one vector, which copies each of them (the link, with its key) when it
  // grows and frees the old copies unwiped: it is made at its final size.
  j.get_ref<util::Json::object_t&>().reserve(4);
  // Four members for the four reserved places; a fifth needs a larger reserve above.
  j["capability"] = Capability;
  j["title"] = Title;
  j["server"] = Server;
  j["expires_at"] = ExpiresAt;
  return j;
}

// Describes the record as it now stands in the receiver's vault: `ID` is the id AddItem gave it,
// not the envelope id from the link. The link and its key do not appear here.
util::Json ShareImportDto::toJson() const {
  util::Json j = util::Json::object();
  j["id"] = ID;
  j["title"] = Title;
  j["kind"] = Kind;
  j["expires_at"] = ExpiresAt;
  return j;
}

// Seals one record under a fresh key, uploads it to a server-side vault made for this link alone,
// and returns the link that carries the server, ids, token and key. `mu_` is held only while the
// record is copied out, so the sealing and the network calls do not block the rest of the App. The
// local checks come before the registration, so a bad id, a locked vault or an oversized record
// leaves nothing on the server.
Result<ShareCapabilityDto> ShareService::create(std::string_view id, std::string_view server,
                                                std::chrono::seconds lifetime) {
  // From here on the checked `*url` is used and not `server`, so the requests, the link and the
  // registry row all name the same address.
  auto url = sync::secureServerURL(server);
  if (!url) return std::unexpected(url.error());
  // Zero or less means the default lifetime, so a caller with no preference can pass 0.
  if (lifetime.count() <= 0) lifetime = std::chrono::seconds(share::defaultShareTTLSeconds);
  // Computed once as an absolute time: the server registration, the link, the answer and the
  // registry row all carry this same value.
  const std::int64_t expiresAt = app_.clock_->now().unix() + lifetime.count();
  auto itemId = hexToID(id);
  if (!itemId) return std::unexpected(itemId.error());

  core::Result<core::Item> item;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    // Only a test that the vault is unlocked; the key itself is not used.
    if (auto mk = app_.vault_->MasterKey(); !mk)
      return std::unexpected(friendlyErr(mk.error(), "vault is locked"));
    item = app_.vault_->GetItem(*itemId);
  }
  if (!item) return std::unexpected(friendlyErr(item.error(), "vault is locked"));
  const std::string title = item->Title;

  auto key = core::NewChannelKey();
  if (!key) return std::unexpected(LoggedError("share", key.error()));
  // The envelope gets a random id of its own, so the record's id in the vault is not the one used
  // in the link or in the request to the server.
  auto envId = core::randomBytes(16);
  if (!envId) return std::unexpected(LoggedError("share", envId.error()));
  share::shareCapability cap;
  std::copy(envId->begin(), envId->end(), cap.ItemID.begin());
  // The envelope id and revision given here are the ones uploaded below. The receiver passes the
  // link's id and the revision from the server's answer to ShareOpen, so the values must stay the
  // same on both sides.
  auto envelope = core::ShareSeal(*item, cap.ItemID, share::shareRevision, key->view());
  if (!envelope) return std::unexpected(LoggedError("share", envelope.error()));
  // Wipes the sealed bytes on every way out, early returns included. It holds a reference and is
  // declared after `envelope`, so it runs while the buffer still exists.
  struct WipeEnvelope {
    util::Bytes& b;
    ~WipeEnvelope() { wipeBytes(b); }
  } wipeEnvelope{*envelope};
  // Measures the sealed size, not the record's own. receive applies the same limit, so an envelope
  // that passes here is not refused there for its size.
  if (envelope->size() > share::maxShareBlobBytes)
    return std::unexpected(util::Error("the record is too large to send"));
  auto vid = core::randomBytes(16);
  if (!vid) return std::unexpected(LoggedError("share", vid.error()));
  std::copy(vid->begin(), vid->end(), cap.ShareVaultID.begin());
  const std::string vidHex = util::hexEncode(cap.ShareVaultID);
  const std::string envHex = util::hexEncode(cap.ItemID);

  sync::Transport t = app_.sync_.transport();
  t.timeout = sync::syncHTTPTimeout;
  auto token = sync::registerVault(*url, vidHex, expiresAt, t);
  if (!token) {
    // The user sees a general message about the server's answer in place of the token detail.
    if (isControlTokenErr(token.error()))
      return std::unexpected(
          LoggedError("share", util::Error("failed to read the sync server response")));
    return std::unexpected(LoggedError("share", token.error()));
  }
  cap.Token = std::move(*token);
  util::wipe(*token);
  // "|" would split the link into other fields than the server meant.
  if (auto c = share::checkShareToken(cap.Token); !c)
    return std::unexpected(LoggedError("share", c.error()));

  sync::SyncClient client(sync::SyncConfig(*url, vidHex, cap.Token), t, nullptr, nullptr);
  if (auto put = client.putItem(envHex, share::shareRevision, *envelope, true); !put) {
    LogError("share", put.error());
    // The server can already count the link as expired when the upload arrives, for example after
    // a very short lifetime; that case gets its own text because trying the same link again cannot
    // help.
    if (put.error().is(sync::ErrAccessExpired()))
      return std::unexpected(
          util::Error("the envelope has expired: the link's lifetime has already passed"));
    return std::unexpected(friendlyErr(put.error(), "vault is locked"));
  }

  cap.Server = *url;
  // The key moves into the link data only now, after sealing; `key` must not be used below this
  // line.
  cap.Kchan = std::move(*key);
  cap.ExpiresAt = expiresAt;
  ShareCapabilityDto out;
  out.Capability = share::formatCapability(cap);
  out.Title = title;
  out.Server = *url;
  out.ExpiresAt = expiresAt;
  // The row is written after the upload has succeeded. Written earlier, it could be seen by a
  // sweepOpened running at the same time, which would find no envelope on the server and drop the
  // row as already opened.
  if (auto s =
          share::addShareRecord(app_.dir_, {*url, vidHex, envHex, cap.Token, expiresAt, title});
      !s)
    return std::unexpected(s.error());
  return out;
}

Result<ShareCapabilityDto> ShareService::createHours(std::string_view id, std::string_view server,
                                                     std::int64_t hours) {
  // Far beyond any sensible lifetime an hour count would overflow the seconds; such a link is
  // as good as unlimited, so it is held at the largest count the clock can add.
  constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3600 / 2;
  // The limit is 1281023894007607 hours, or 4611686018427385200 seconds, about half the int64
  // range. create can therefore add the current Unix time without overflow. Zero hours pass
  // through and get create's default lifetime.
  if (hours > kMaxHours) hours = kMaxHours;
  return create(id, server, std::chrono::hours(hours));
}

// Fetches the envelope a link points to, opens it with the key from the link, adds the record to
// the open vault and saves. The vault is looked at twice, before and after the request, because
// `mu_` is not held across the network.
Result<ShareImportDto> ShareService::receive(std::string_view link) {
  auto cap = share::parseCapability(link, app_.clock_->now().unix());
  if (!cap) return std::unexpected(cap.error());
  {
    // Tested before the fetch because the server gives an envelope out once: asking for it with no
    // open vault to put it in would use the link up.
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    if (auto mk = app_.vault_->MasterKey(); !mk)
      return std::unexpected(friendlyErr(mk.error(), "vault is locked"));
  }

  sync::Transport t = app_.sync_.transport();
  t.timeout = sync::syncHTTPTimeout;
  const std::string envHex = util::hexEncode(cap->ItemID);
  sync::SyncClient client(
      sync::SyncConfig(cap->Server, util::hexEncode(cap->ShareVaultID), cap->Token), t, nullptr,
      nullptr);
  // The answer cap is larger than the blob limit because the envelope travels as base64 inside
  // JSON: 65536 bytes become 87384 characters.
  auto got = client.getItem(envHex, kEnvelopeAnswerCap);
  if (!got) {
    LogError("share", got.error());
    if (got.error().is(sync::ErrAccessExpired()))
      return std::unexpected(util::Error("the envelope has expired"));
    // Separate from expiry: the server no longer has the envelope, either because someone opened
    // it or because the sender revoked it, and the text names both.
    if (got.error().is(sync::ErrItemGone()))
      return std::unexpected(
          util::Error("the envelope was already claimed or the sender revoked the link"));
    return std::unexpected(friendlyErr(got.error(), "vault is locked"));
  }
  struct WipeEnvelope {
    util::Bytes& b;
    ~WipeEnvelope() { wipeBytes(b); }
  } wipeEnvelope{got->CT};
  if (got->CT.size() > share::maxShareBlobBytes)
    return std::unexpected(util::Error("the envelope is too large"));
  auto item = core::ShareOpen(cap->ItemID, got->Rev, cap->Kchan.view(), got->CT);
  if (!item) {
    LogError("share", util::Error(item.error()));
    return std::unexpected(friendlyErr(item.error(), "vault is locked"));
  }

  core::Result<core::ID> added;
  {
    std::lock_guard lk(app_.mu_);
    // The vault may have been dropped while the request ran, so the earlier test no longer counts.
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    // Adds a new record with an id of its own. Receiving does not replace an existing record, even
    // one with the same title.
    added = app_.vault_->AddItem(item->Kind, item->Title, item->Fields);
  }
  if (!added) {
    LogError("share", util::Error(added.error()));
    return std::unexpected(friendlyErr(added.error(), "vault is locked"));
  }
  // Called after the block above has released `mu_`. Until it succeeds the record is only in
  // memory, so a failed save is returned as an error.
  if (auto s = app_.save(); !s) return std::unexpected(s.error());
  return ShareImportDto{idHex(*added), item->Title, std::string(kindName(item->Kind)),
                        cap->ExpiresAt};
}

// Revokes the link at its server first and drops the registry row second. When the revocation
// fails the row stays, and with it the token needed to try again.
Status ShareService::remove(std::string_view server, std::string_view shareVaultId,
                            std::string_view itemId) {
  // The three values together identify a row; the token for the revocation comes from the row and
  // not from the caller.
  auto row = share::findShareRecord(app_.dir_, server, shareVaultId, itemId);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(util::Error("the link was not found in the registry"));
  sync::Transport t = app_.sync_.transport();
  t.timeout = sync::syncHTTPTimeout;
  if (auto r = share::revokeShare(**row, t, [](const util::Error& e) { LogError("share", e); }); !r)
    return r;
  if (auto r = share::removeShareRecord(app_.dir_, server, shareVaultId, itemId); !r)
    return std::unexpected(r.error());
  return {};
}

// Tries a full removal of each expired link and, if that fails, drops just the row: the lifetime
// is over, so an unreachable server must not keep it listed for ever. The loop walks a list
// already read into memory, so removing rows on the way does not disturb it.
void ShareService::sweepExpired() {
  auto rows = share::listShareRecords(app_.dir_);
  // Silent here, since list reads the registry again at the end and returns that error itself.
  if (!rows) return;
  const std::int64_t now = app_.clock_->now().unix();
  for (const auto& r : *rows) {
    if (!util::isExpired(r.expires_at, now)) continue;
    if (!remove(r.server, r.share_vault_id, r.item_id))
      (void)share::removeShareRecord(app_.dir_, r.server, r.share_vault_id, r.item_id);
  }
}

// Each envelope is given out once: one the server no longer keeps was opened, and its link keeps
// nothing any more. Only a manifest the server answered counts; an unreachable server, or one
// that refuses the token, changes nothing.
void ShareService::sweepOpened() {
  auto rows = share::listShareRecords(app_.dir_);
  if (!rows) return;
  sync::Transport t = app_.sync_.transport();
  t.timeout = sync::syncHTTPTimeout;
  for (const auto& r : *rows) {
    // Each link has its own vault id and token on the server, so every row needs its own client
    // and request.
    sync::SyncClient client(sync::SyncConfig(r.server, r.share_vault_id, r.token), t, nullptr,
                            nullptr);
    auto m = client.Manifest();
    if (!m) continue;
    // Both ids are the lower-case hex this client wrote.
    const bool kept = std::any_of(m->items.begin(), m->items.end(),
                                  [&](const auto& e) { return e.ID == r.item_id; });
    // Only the local row goes; there is no envelope left to revoke.
    if (!kept) (void)share::removeShareRecord(app_.dir_, r.server, r.share_vault_id, r.item_id);
  }
}

// Expired rows go first, so sweepOpened does not ask servers about them. The registry is read
// again afterwards to return what both sweeps left. Both may use the network, so a call can take
// as long as the timeouts of all the servers asked.
Result<std::vector<share::ShareRecord>> ShareService::list() {
  sweepExpired();
  sweepOpened();
  return share::listShareRecords(app_.dir_);
}

// --- The App's methods ---------------------------------------------------------------------------

Result<ShareCapabilityDto> App::ShareItem(std::string_view id, std::string_view server,
                                          std::chrono::seconds lifetime) {
  return share_.create(id, server, lifetime);
}

Result<ShareCapabilityDto> App::ShareItemHours(std::string_view id, std::string_view server,
                                               std::int64_t hours) {
  return share_.createHours(id, server, hours);
}

Result<ShareImportDto> App::ReceiveShare(std::string_view link) {
  return share_.receive(link);
}

Status App::ShareDelete(std::string_view server, std::string_view shareVaultId,
                        std::string_view itemId) {
  return share_.remove(server, shareVaultId, itemId);
}

Result<std::vector<share::ShareRecord>> App::ShareList() {
  return share_.list();
}

// Makes the share methods callable from the shell by name, with arguments taken by position. The
// handlers keep a reference to `app`, so it must outlive any call through the bridge. A bad
// argument returns its error before the App is called.
void bindShareMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.ShareItemHours", [&app](const shell::Json& args) -> shell::MethodResult {
    auto id = bridgeargs::str(args, 0);
    if (!id) return std::unexpected(id.error());
    auto server = bridgeargs::str(args, 1);
    if (!server) return std::unexpected(server.error());
    auto hours = bridgeargs::integer(args, 2);
    if (!hours) return std::unexpected(hours.error());
    auto r = app.ShareItemHours(*id, *server, *hours);
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.ReceiveShare", [&app](const shell::Json& args) -> shell::MethodResult {
    auto link = bridgeargs::str(args, 0);
    if (!link) return std::unexpected(link.error());
    auto r = app.ReceiveShare(*link);
    // The link contains the key, so this copy is wiped before the result is looked at, on success
    // and failure alike.
    util::wipe(*link);
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.ShareDelete", [&app](const shell::Json& args) -> shell::MethodResult {
    // In order: server, share vault id, item id, as ShareDelete takes them. All three are read
    // before anything is revoked.
    std::string texts[3];
    for (std::size_t i = 0; i < 3; ++i) {
      auto a = bridgeargs::str(args, i);
      if (!a) return std::unexpected(a.error());
      texts[i] = std::move(*a);
    }
    if (auto r = app.ShareDelete(texts[0], texts[1], texts[2]); !r)
      return std::unexpected(r.error());
    // Success has no value to return, so the caller gets JSON null.
    return shell::Json(nullptr);
  });
  bridge.bind("main.App.ShareList", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.ShareList();
    if (!r) return std::unexpected(r.error());
    shell::Json out = shell::Json::array();
    for (const auto& row : *r) out.push_back(row.toJson());
    return out;
  });
}

}  // namespace velmora::desktop
