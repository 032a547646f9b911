// Record sync as the service runs it: configuring, running, inspecting and clearing it, and the
// work before each run. The files are in sync_files.cpp, the protocol and the run in src/sync.
#include <cstdio>

#include "core/derived_keys.hpp"
#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/sync/sync_files.hpp"
#include "shell/shell.hpp"
#include "util/codec.hpp"
#include "util/timefmt.hpp"

namespace velmora::desktop {

namespace {

// Returns a copy, so the snapshot taken before a run does not change when the run edits the state.
// An absent map reads as an empty one.
std::map<std::string, std::uint64_t> pendingOf(const sync::SyncState& st) {
  return st.deleted ? *st.deleted : std::map<std::string, std::uint64_t>{};
}

}  // namespace

util::Json SyncResultDto::toJson() const {
  util::Json j = util::Json::object();
  j["pulled"] = Pulled;
  j["pushed"] = Pushed;
  j["deleted"] = Deleted;
  j["conflicts"] = Conflicts;
  j["rejected"] = Rejected;
  j["unsigned"] = Unsigned;
  j["tampered"] = Tampered;
  j["bootstrap_uploaded"] = BootstrapUploaded;
  j["token_rotated"] = TokenRotated;
  j["token_rotation_pending"] = TokenRotationPending;
  j["root_foreign"] = RootForeign;
  // Both lists share one row shape, and an empty list becomes an empty array rather than a missing
  // key.
  auto rows = [](const std::vector<Unsent>& list) {
    util::Json out = util::Json::array();
    for (const auto& u : list) {
      util::Json row = util::Json::object();
      row["id"] = u.ID;
      row["title"] = u.Title;
      out.push_back(std::move(row));
    }
    return out;
  };
  j["too_large"] = rows(TooLarge);
  j["conflicted"] = rows(Conflicted);
  return j;
}

util::Json SyncStatusDto::toJson() const {
  util::Json j = util::Json::object();
  j["configured"] = Configured;
  j["server"] = Server;
  j["last_sync"] = LastSync;
  return j;
}

// The id and the token are taken under one hold of `mu`, so they belong to the same vault, and the
// caller can use the copies in server calls after the lock is gone.
Result<SyncService::SyncToken> SyncService::appSyncToken() {
  std::lock_guard lk(app_.mu_);
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  if (app_.vault_->Version() < core::FormatVersionV2)
    return std::unexpected(util::Error("the vault has no secret key"));
  SyncToken out;
  out.vaultId = app_.vault_->VaultID();
  auto mk = app_.vault_->MasterKey();
  if (!mk) return std::unexpected(friendlyErr(util::Error(mk.error()), "vault is locked"));
  auto tok = core::DeriveSyncToken(*mk, out.vaultId);
  if (!tok) return std::unexpected(util::Error(tok.error()));
  // The two forms serve different ends: configure() registers the hash, while the hex token itself
  // goes into the configuration and to tokenAccepted.
  out.token = util::hexEncode(*tok);
  out.hash = core::SyncTokenHashHex(*tok);
  return out;
}

Result<util::Bytes> SyncService::bootstrapBlob() {
  std::lock_guard lk(app_.mu_);
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  auto doc = app_.vault_->BootstrapJSON();
  if (!doc)
    return std::unexpected(
        friendlyErr(util::Error(doc.error()), "the vault has no secret key yet"));
  return std::move(*doc);
}

// Takes only `runMu_`, because runFullSync holds `mu` for the whole run: waiting for `mu` here
// would delay the cancel until the run had ended. With no run in flight it does nothing.
void SyncService::stopRun() {
  std::lock_guard lk(runMu_);
  if (run_) run_->cancel();
}

Result<SyncResultDto> SyncService::runFullSync(sync::SyncConfig cfg, bool prepare) {
  SyncResultDto result;
  // Must come before `mu` is taken below, since prepareSync locks it through appSyncToken. `cfg`
  // is this function's own copy, so a token adopted there is used by the run without changing the
  // caller's value.
  if (prepare) prepareSync(cfg, result);

  const util::Context ctx = transport_.ctx.withCancel();
  {
    std::lock_guard lk(runMu_);
    // Published before `mu` is requested, so stopRun can also cancel a run that is still waiting
    // for that lock.
    run_ = ctx;
  }
  // Empties `run_` on every way out, early errors included. The guard on `mu` lives in an inner
  // scope and is released before this destructor runs, so the two locks are never held together.
  struct Forget {
    SyncService& svc;
    ~Forget() {
      std::lock_guard lk(svc.runMu_);
      svc.run_.reset();
    }
  } forget{*this};

  std::map<std::string, std::uint64_t> before, after;
  Result<sync::SyncResult> run;
  std::vector<SyncResultDto::Unsent> unsent, conflicted;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    // Read under `mu`, where no deletion can slip in between this read and the run: a deletion
    // records its tombstone while it holds `mu` too.
    sync::SyncState state;
    {
      // The files' lock covers just this read, not the run. The state file can change meanwhile,
      // for example through markBootstrapPending, which is why settleSyncRun reads it again
      // instead of saving this copy.
      std::lock_guard files(syncFilesMutex());
      auto st = loadSyncState(app_.dir_);
      if (!st) return std::unexpected(st.error());
      if (*st) state = std::move(**st);
    }
    before = pendingOf(state);
    sync::RunOptions opt{[](const util::Error& e) { LogError("sync", e); }, transport_};
    opt.transport.ctx = ctx;
    run = sync::RunSync(*app_.vault_, cfg, &state, opt);
    after = pendingOf(state);
    // Named while the vault is still held open by this run; only the title leaves, never a
    // field of the record.
    auto named = [this](const std::vector<std::string>& ids) {
      std::vector<SyncResultDto::Unsent> out;
      for (const auto& id : ids) {
        std::string title;
        // An id that does not decode, or whose record cannot be fetched, still gets its row, with
        // an empty title.
        if (auto raw = sync::decodeItemID(id))
          if (auto item = app_.vault_->GetItem(*raw)) title = item->Title;
        out.push_back({id, std::move(title)});
      }
      return out;
    };
    if (run) {
      unsent = named(run->TooLarge);
      conflicted = named(run->Conflicted);
    }
  }
  // Returning here skips both saves below, so the pending deletions on disk stay for the next run.
  // After a cancel the caller gets ErrStopped instead of whatever error the interrupted run
  // produced.
  if (!run) {
    if (ctx.done()) return std::unexpected(sync::ErrStopped());
    return std::unexpected(run.error());
  }
  // The vault is saved before the deletions are settled: if this fails, they are still pending on
  // disk. `mu` has been released by this point.
  if (auto s = app_.save(); !s) return std::unexpected(s.error());
  util::Time now = app_.clock_->now();
  // Drops the fraction of a second, so 12:30:45.678 is recorded as 12:30:45.
  now = util::Time::fromUnix(now.unix(), 0);
  if (auto s = settleSyncRun(app_.dir_, before, after, util::formatRFC3339(now)); !s)
    return std::unexpected(s.error());
  result.Pulled = run->Pulled;
  result.Pushed = run->Pushed;
  result.Deleted = run->Deleted;
  result.Conflicts = run->Conflicts;
  result.Rejected = run->Rejected;
  result.Unsigned = run->Unsigned;
  result.Tampered = run->Tampered;
  result.TooLarge = std::move(unsent);
  result.Conflicted = std::move(conflicted);
  return result;
}

Result<SyncResultDto> SyncService::runNow() {
  auto cfg = loadSyncConfig(app_.dir_);
  if (!cfg) return std::unexpected(cfg.error());
  if (!*cfg) return std::unexpected(util::Error("the server is not configured"));
  // Loaded only to report a damaged state file before any request goes out; prepareSync would pass
  // over that error.
  if (auto st = loadSyncState(app_.dir_); !st) return std::unexpected(st.error());
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  }
  return runFullSync(**cfg);
}

// The vault's format decides the path. Below V2 the server issues the token, and the call ends
// once the configuration is saved. From V2 on, the derived token's hash is registered, the join
// data is uploaded and a first run follows.
Status SyncService::configure(std::string_view serverURL) {
  auto server = sync::secureServerURL(serverURL);
  if (!server) return std::unexpected(server.error());
  std::string vaultHex;
  std::uint32_t version = 0;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    vaultHex = util::hexEncode(app_.vault_->VaultID());
    version = app_.vault_->Version();
  }
  auto existing = loadSyncConfig(app_.dir_);
  if (!existing) return std::unexpected(existing.error());
  // Only a configuration for this same vault blocks the call; one left by another vault is
  // replaced.
  if (*existing && (*existing)->VaultID == vaultHex)
    return std::unexpected(util::Error("the server is already configured"));
  const sync::Transport& t = transport_;

  if (version < core::FormatVersionV2) {
    auto token = sync::registerVault(*server, vaultHex, 0, t);
    if (!token) return std::unexpected(token.error());
    sync::SyncConfig cfg(*server, vaultHex, std::move(*token));
    return saveSyncConfig(app_.dir_, cfg);
  }

  auto tok = appSyncToken();
  if (!tok) return std::unexpected(tok.error());
  auto status = sync::registerWithTokenHash(*server, vaultHex, tok->hash, "root", t);
  if (!status) return std::unexpected(status.error());
  if (*status == 403)
    return std::unexpected(util::Error(
        "this vault is closed on the server: the configuration was revoked from another device"));
  // A 409 is not final: if the server accepts this vault's derived token, the existing
  // registration already fits and the setup goes on. Otherwise the user is told to switch the
  // token.
  if (*status == 409) {
    auto ok = sync::tokenAccepted(*server, vaultHex, tok->token, t);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok)
      return std::unexpected(util::Error(
          "the vault is already registered on the server with an old token: switch it to a "
          "secret key and sync"));
  }
  sync::SyncConfig cfg(*server, vaultHex, tok->token);
  {
    // The configuration must be on disk before the steps below, because markBootstrapPending and
    // settleSyncRun do nothing without one. The scope ends the lock here, as both take it
    // themselves.
    std::lock_guard lk(syncFilesMutex());
    if (auto s = saveSyncConfig(app_.dir_, cfg); !s) return s;
  }
  auto doc = bootstrapBlob();
  const bool uploaded =
      doc && sync::uploadBootstrap(*server, vaultHex, cfg.Token, *doc, t).has_value();
  // Kept on disk at once: a first run that fails must not lose it, or no device could join.
  if (!uploaded) markBootstrapPending(app_.dir_);
  // A failed first run is only printed: the configuration stands, the call still succeeds, and
  // runNow can try again.
  if (auto r = runFullSync(cfg); !r)
    std::fprintf(stderr, "the initial sync after configuring sync failed: %s\n",
                 r.error().text().c_str());
  return {};
}

// Needs neither the open vault nor `mu`, so a run in progress does not hold it up.
Result<SyncStatusDto> SyncService::status() const {
  auto cfg = loadSyncConfig(app_.dir_);
  if (!cfg) return std::unexpected(cfg.error());
  auto st = loadSyncState(app_.dir_);
  if (!st) return std::unexpected(st.error());
  SyncStatusDto d;
  d.Configured = cfg->has_value();
  if (*cfg) d.Server = (*cfg)->Server;
  if (*st) d.LastSync = (*st)->lastSync;
  return d;
}

// One hold of the lock spans both removals, so settleSyncRun cannot write the state between them.
// A run that ends later finds no configuration and writes nothing. If the second removal fails,
// calling this again is enough, since a missing configuration file is accepted.
Status SyncService::clear() {
  std::lock_guard lk(syncFilesMutex());
  if (auto s = clearSyncConfig(app_.dir_); !s) return s;
  const std::string path = syncStatePath(app_.dir_);
  // No state file is normal when nothing has been saved yet.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    const util::Error cause = util::osError("remove", path, errno);
    return std::unexpected(
        util::Error::wrapText("failed to clear the sync state: " + cause.text(), cause));
  }
  return {};
}

Status App::SyncConfigure(std::string_view serverURL) {
  return sync_.configure(serverURL);
}

Result<SyncResultDto> App::SyncNow() {
  return sync_.runNow();
}

Result<SyncStatusDto> App::SyncStatus() const {
  return sync_.status();
}

Status App::SyncClear() {
  return sync_.clear();
}

// The handlers keep a reference to `app`, so it must outlive every call the bridge can make to
// them.
void bindSyncMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.SyncConfigure", [&app](const shell::Json& args) -> shell::MethodResult {
    VELMORA_ARG(url, bridgeargs::str(args, 0));
    return bridgeargs::done(app.SyncConfigure(*url));
  });
  bridge.bind("main.App.SyncNow", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.SyncNow();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.SyncStatus", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.SyncStatus();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.SyncClear", [&app](const shell::Json&) -> shell::MethodResult {
    if (auto r = app.SyncClear(); !r) return std::unexpected(r.error());
    // Success carries no data, so the caller receives a JSON null.
    return shell::Json(nullptr);
  });
}

}  // namespace velmora::desktop
