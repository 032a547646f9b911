// Joining this device to a vault of another device through the sync server, the join code that
// other device shows, and telling scanned codes apart. The network steps and both Argon2id runs
// happen without `mu`; the vault is installed under it with the "no vault yet" check repeated,
// so two joins at once cannot both install.
#include "core/bootstrap.hpp"
#include "core/derived_keys.hpp"
#include "core/secret_key.hpp"
#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/nearby/transfer_codes.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/sync/join.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "shell/shell.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

namespace {

// Used by both checks in join, the early one and the one under `mu`, so the user sees the same
// refusal whichever catches it.
const char* const kAlreadyHasVault =
    "this device already has a vault: joining another vault will erase it";

shell::MethodResult joinReply(const Result<JoinResultDto>& r) {
  if (!r) return std::unexpected(r.error());
  return r->toJson();
}

}  // namespace

util::Json JoinResultDto::toJson() const {
  util::Json j = util::Json::object();
  j["vault_id"] = VaultID;
  j["server"] = Server;
  j["already_joined"] = AlreadyJoined;
  j["secret_key_stored"] = SecretKeyStored;
  j["pulled"] = Pulled;
  j["pushed"] = Pushed;
  j["deleted"] = Deleted;
  j["conflicts"] = Conflicts;
  // Present even when empty, so the page can tell a clean join from one whose first sync failed by
  // the text alone.
  j["first_sync_error"] = FirstSyncError;
  return j;
}

util::Json JoinInfoDto::toJson() const {
  util::Json j = util::Json::object();
  // Made at its final size: growing copies every member, the key and both codes too, and frees
  // the old copies unwiped.
  j.get_ref<util::Json::object_t&>().reserve(5);
  j["vault_id"] = VaultID;
  j["server_url"] = ServerURL;
  j["secret_key"] = SecretKey;
  j["qr"] = QR;
  // Left out when the id, address or key has no typed form; the reserved size of 5 already counts
  // it.
  if (!Code.empty()) j["code"] = Code;
  return j;
}

std::expected<JoinRequestDto, util::Error> JoinRequestDto::fromJson(const util::Json& j) {
  if (!j.is_object()) return std::unexpected(util::Error("argument 1: expected an object"));
  JoinRequestDto out;
  // Pointers into `out`, so an absent or null member simply leaves its string empty. join then
  // refuses it with its own message, such as "password cannot be empty" for a missing password.
  const std::pair<const char*, std::string*> members[] = {{"vault_id", &out.VaultID},
                                                          {"server_url", &out.ServerURL},
                                                          {"secret_key", &out.SecretKey},
                                                          {"password", &out.Password}};
  for (const auto& [key, dst] : members) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected(
          util::Error(std::string("argument 1: \"") + key + "\" must be a string"));
    *dst = it->get<std::string>();
  }
  return out;
}

// Works in four stages: check the request locally, open the bootstrap document with password and
// key, register the derived token, then install the vault and sync. Failures up to and including
// the save are returned as errors and leave the app without a vault; later ones travel inside the
// result.
Result<JoinResultDto> SyncService::join(const JoinRequestDto& req) {
  if (auto usable = app_.vaultFileUsable(); !usable) return std::unexpected(usable.error());
  if (req.Password.empty()) return std::unexpected(util::Error("password cannot be empty"));
  const util::SecretBytes pw = util::SecretBytes::copyOf(util::asBytes(req.Password));
  auto key = core::DecodeSecretKey(req.SecretKey);
  if (!key)
    return std::unexpected(
        util::Error("wrong secret key: check that it was copied without mistakes"));
  auto vid = hexToID(req.VaultID);
  if (!vid) return std::unexpected(util::Error("invalid vault id"));
  const std::string vaultHex = idHex(*vid);
  auto server = sync::secureServerURL(req.ServerURL);
  if (!server) {
    // An empty address keeps its own message; any other refusal is wrapped in the text about
    // connecting devices.
    if (server.error().is(sync::errEmptyServerAddress())) return std::unexpected(server.error());
    return std::unexpected(contourRefusal(server.error()));
  }
  // Spares the server calls and key derivation when the answer is already known. The check that
  // decides is the repeated one under `mu`.
  if (app_.Exists()) return std::unexpected(util::Error(kAlreadyHasVault));

  const sync::Transport& t = transport_;
  auto doc = sync::fetchBootstrap(*server, vaultHex, t);
  if (!doc) return std::unexpected(doc.error());
  auto boot = core::ParseBootstrap(*doc);
  if (!boot) return std::unexpected(util::Error("the server returned corrupted join data"));
  // Tested before the unwrap so that a wrong key gets its own message; a failed unwrap can only
  // say "wrong password or secret key".
  if (!boot->SecretKeyMatches(*key))
    return std::unexpected(util::Error("the secret key does not fit this vault"));
  auto mk = boot->UnwrapMasterKey(pw, *key);
  if (!mk) return std::unexpected(friendlyErr(mk.error(), "wrong password or secret key"));
  // The token follows from the master key and the vault id alone, so a device that opens the same
  // vault arrives at the same token without being sent it.
  auto tok = core::DeriveSyncToken(*mk, *vid);
  if (!tok) return std::unexpected(tok.error());
  std::string token = util::hexEncode(*tok);
  struct WipeToken {
    std::string& s;
    ~WipeToken() { util::wipe(s); }
  } wipeToken{token};
  // Registration sends this hash rather than the token; the token goes out in the acceptance check
  // and in the sync configuration.
  const std::string hash = core::SyncTokenHashHex(*tok);

  auto status = sync::registerWithTokenHash(*server, vaultHex, hash, "root", t);
  if (!status) return std::unexpected(status.error());
  bool alreadyJoined = false;
  // 201 is a fresh registration and 200 one that already existed. 403 ends the join before
  // anything is written on this device.
  switch (*status) {
    case 200:
      alreadyJoined = true;
      break;
    case 201:
      break;
    case 403:
      return std::unexpected(util::Error(
          "access to this vault is closed: the configuration was revoked from another device"));
    default: {  // 409
      // A conflict alone does not say whose token the server holds, so the derived one is tried.
      // If accepted, the device counts as already joined; if not, the vault still runs on another
      // token and its own device must sync first.
      auto ok = sync::tokenAccepted(*server, vaultHex, token, t);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok)
        return std::unexpected(
            util::Error("the vault is not ready to join yet: sync on the device where it was "
                        "created (token rotation is required)"));
      alreadyJoined = true;
    }
  }

  auto built = core::NewVaultFromBootstrap(&*boot, *vid);
  if (!built)
    return std::unexpected(util::Error("failed to assemble the vault from the join data"));
  // The new vault object is opened from password and key again, since the master key unwrapped
  // above served only the token. Done before taking `mu` because it is slow.
  if (auto s = (*built)->UnlockTwoFactor(pw, *key); !s)
    return std::unexpected(friendlyErr(s.error(), "wrong password or secret key"));
  {
    std::lock_guard lk(app_.mu_);
    // Checked again here: another join may have installed its vault since the first check.
    if (app_.vault_ || app_.Exists()) return std::unexpected(util::Error(kAlreadyHasVault));
    // Set before the save and taken back if that fails, all under one lock, so no other thread
    // holding `mu` sees a vault that did not reach the disk.
    app_.vault_ = std::shared_ptr<core::Vault>(std::move(*built));
    if (auto s = app_.saveLocked(); !s) {
      // Nothing reached the disk: the device stays without a vault, so the join can be retried.
      app_.vault_.reset();
      return std::unexpected(s.error());
    }
  }
  app_.forgetBiometricKey();

  JoinResultDto out;
  out.VaultID = vaultHex;
  out.Server = *server;
  out.AlreadyJoined = alreadyJoined;
  // A key that could not be stored does not fail the join; the flag tells the user to keep it.
  out.SecretKeyStored = storeSecretKey(app_.dir_, *key).has_value();

  // From here on the vault file exists, and a retry would be refused: a failure is reported
  // beside the join instead of as its result, and the next sync completes the pull.
  sync::SyncConfig cfg(*server, vaultHex, token);
  Status configured;
  {
    // Held for the save only and released before runFullSync, which is a long network run. `mu`
    // was released earlier, so the two are not nested here.
    std::lock_guard lk(syncFilesMutex());
    configured = saveSyncConfig(app_.dir_, cfg);
  }
  if (!configured) {
    out.FirstSyncError = configured.error().text();
    return out;
  }
  auto run = runFullSync(std::move(cfg), false);
  if (!run) {
    LogError("sync", run.error());
    out.FirstSyncError = run.error().text();
    return out;
  }
  out.Pulled = run->Pulled;
  out.Pushed = run->Pushed;
  out.Deleted = run->Deleted;
  out.Conflicts = run->Conflicts;
  return out;
}

Result<JoinResultDto> SyncService::joinFromQR(std::string_view qr, std::string_view password) {
  auto req = ParseJoinQR(qr);
  if (!req) return std::unexpected(req.error());
  // The code never carries a password, so it is added here and the request then takes the same
  // path as a typed-in one.
  req->Password.assign(password);
  return join(*req);
}

// Builds what the owner's device shows. It needs an unlocked vault of format 2 or later, a sync
// configuration for that same vault and the secret key stored on this device; each missing piece
// has its own message.
Result<JoinInfoDto> SyncService::joinPayload() {
  auto cfg = loadSyncConfig(app_.dir_);
  if (!cfg) return std::unexpected(cfg.error());
  std::string vaultHex;
  {
    // Covers only the checks and the copy of the id; the key store is read after the lock is gone.
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(util::Error("vault is not initialized"));
    if (!app_.vault_->IsUnlocked()) return std::unexpected(util::Error("vault is locked"));
    if (app_.vault_->Version() < core::FormatVersionV2)
      return std::unexpected(util::Error("the vault has not been switched to a secret key yet"));
    vaultHex = idHex(app_.vault_->VaultID());
  }
  // Two cases share this refusal: no configuration at all, and one left for a different vault,
  // whose server would not know this id.
  if (!*cfg || (*cfg)->VaultID != vaultHex)
    return std::unexpected(
        util::Error("set up sync first: devices can only be connected through the server"));
  // The same address rule that join applies, so a code the other device would refuse is not shown.
  if (auto s = sync::secureServerURL((*cfg)->Server); !s)
    return std::unexpected(contourRefusal(s.error()));
  auto key = secretKeyStoredKey(app_.dir_);
  // Two layers: an error means the store could not be read, an empty value that it holds no key.
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(util::Error("no secret key on this device: enter it manually"));
  auto display = core::EncodeSecretKey(**key);
  if (!display) return std::unexpected(display.error());
  JoinInfoDto out;
  out.VaultID = vaultHex;
  out.ServerURL = (*cfg)->Server;
  // Both codes are built from the display form before it is moved into `out.SecretKey`; moving it
  // first would leave them without a key.
  out.QR = joinQRText(vaultHex, out.ServerURL, *display);
  out.Code = typedJoinCode(vaultHex, out.ServerURL, *display);
  out.SecretKey = std::move(*display);
  return out;
}

// Tries each full parser in turn and returns "vault", "join", "pair", or an empty string when none
// accepts the text. Nothing is contacted or stored.
std::string SyncService::connectCodeKind(std::string_view text) {
  // The hand-over reader first: it refuses a "v" of 0 or 1 as a join code, and the join reader
  // refuses its "v" 2, so neither format is taken for the other.
  if (parseVaultQR(text)) return "vault";
  // Accepts the typed form as well, so a join code entered by hand is also reported as "join".
  if (ParseJoinQR(text)) return "join";
  if (auto p = parsePairingQR(text)) {
    p->Secret.clear();
    return "pair";
  }
  return "";
}

Result<JoinResultDto> App::JoinVault(const JoinRequestDto& req) {
  return sync_.join(req);
}

Result<JoinResultDto> App::JoinVaultFromQR(std::string_view qr, std::string_view password) {
  return sync_.joinFromQR(qr, password);
}

Result<JoinInfoDto> App::JoinQRPayload() {
  return sync_.joinPayload();
}

std::string App::ConnectCodeKind(std::string_view text) const {
  return SyncService::connectCodeKind(text);
}

// The handlers keep a reference to `app`, so it must outlive their use by the bridge. Argument
// positions count from 0 here but from 1 in the messages.
void bindJoinMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.JoinVault", [&app](const shell::Json& args) -> shell::MethodResult {
    // Checked before `args[0]` is touched; fromJson uses the same message when the argument is
    // there but is not an object.
    if (!args.is_array() || args.empty())
      return std::unexpected(util::Error("argument 1: expected an object"));
    auto req = JoinRequestDto::fromJson(args[0]);
    if (!req) return std::unexpected(req.error());
    return joinReply(app.JoinVault(*req));
  });
  bridge.bind("main.App.JoinVaultFromQR", [&app](const shell::Json& args) -> shell::MethodResult {
    auto qr = bridgeargs::str(args, 0);
    if (!qr) return std::unexpected(qr.error());
    auto pw = bridgeargs::str(args, 1);
    if (!pw) return std::unexpected(pw.error());
    auto r = app.JoinVaultFromQR(*qr, *pw);
    // Wiped before the result is looked at, so a refused join clears the code and password just as
    // a successful one does.
    util::wipe(*qr);
    util::wipe(*pw);
    return joinReply(r);
  });
  bridge.bind("main.App.JoinQRPayload", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.JoinQRPayload();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.ConnectCodeKind", [&app](const shell::Json& args) -> shell::MethodResult {
    auto qr = bridgeargs::str(args, 0);
    if (!qr) return std::unexpected(qr.error());
    shell::Json kind(app.ConnectCodeKind(*qr));
    // The text may hold a secret key, so it is wiped once the kind, which contains none of it, has
    // been worked out.
    util::wipe(*qr);
    return kind;
  });
  bridge.bind("main.App.MigrateToUnified", [&app](const shell::Json& args) -> shell::MethodResult {
    auto pw = bridgeargs::str(args, 0);
    if (!pw) return std::unexpected(pw.error());
    auto r = app.MigrateToUnified(*pw);
    // Wiped ahead of the error check so that both outcomes clear it. On success the reply carries
    // the secret key for the user to write down.
    util::wipe(*pw);
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
}

}  // namespace velmora::desktop
