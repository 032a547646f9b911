// The background runs of a vault hand-over: waiting on the listener or dialing the scanned code,
// then giving (copy, key, approval) or taking (space, password, checks, install, opening).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/secret_key.hpp"
#include "desktop/nearby/detail/vault_runs.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/vault/keystore.hpp"
#include "desktop/version.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

using util::Error;

transport::Context sessionCtx(const util::Context& ctx) {
  return transport::Context{ctx.stopToken()};
}

// A hand-over's temporary file in dir, created empty and closed; "" on failure.
std::string makeTemp(const std::string& dir, std::string_view kind) {
  std::string tmpl = dir + "/.velmora-" + std::string(kind) + "-XXXXXX.tmp";
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return tmpl;
}

// The session handshake's limit, and each dial attempt's.
util::Duration handshakeLimit(const std::optional<TestNetwork>& net) {
  if (net && net->handshakeMs > 0) return std::chrono::milliseconds(net->handshakeMs);
  return vaultDialTimeout;
}

// Closes the session on every way out of a run.
struct sessionCloser {
  transport::SessionPtr s;
  ~sessionCloser() {
    if (s) s->Close();
  }
};

}  // namespace

Result<vaultRuns::listening> vaultRuns::listen(App& app, const std::string& role,
                                               util::ByteView pin, const std::string& name,
                                               const transport::Peer& self) {
  auto env = app.handover_.env();
  transport::HostConfig hc;
  hc.PIN = util::Bytes(pin.begin(), pin.end());
  hc.Self = self;
  hc.Timeout = handshakeLimit(app.transport_.testNetwork());
  if (app.transport_.testNetwork()) hc.BindHost = app.transport_.testNetwork()->bind;
  auto host = transport::HostSession(transport::Context{}, std::move(hc));
  if (!host)
    return std::unexpected(
        friendlyErr(host.error(), "failed to open the reception for the transfer"));
  std::shared_ptr<transport::SessionHost> h = std::move(*host);
  const int port = portOfAddr(h->Addr());
  std::vector<std::string> addrs;
  if (env->interfaces)
    addrs = candidateAddrs(port, env->interfaces());
  else if (app.transport_.testNetwork() && port > 0)
    // A test network keeps every device on its loopback address, which is announced as is.
    addrs = {app.transport_.testNetwork()->bind + ":" + std::to_string(port)};
  else
    addrs = candidateAddrs(port, listInterfaces());
  if (addrs.empty()) {
    h->Close();
    return std::unexpected(
        Error("the device is offline: connect to the network (Wi-Fi) and try again"));
  }
  vaultQRPayload p;
  p.V = vaultQRVersion;
  p.Kind = "vault";
  p.Role = role;
  p.Addr = addrs;
  p.PIN = util::hexEncode(pin);
  p.Name = name;
  std::string qr = encodeVaultQR(p);
  util::wipe(p.PIN);
  if (qr.empty()) {
    h->Close();
    return std::unexpected(Error("failed to assemble the transfer code"));
  }
  return listening{std::move(h), std::move(addrs), std::move(qr)};
}

Result<std::shared_ptr<vaultSource>> vaultRuns::prepareSource(App& app, const std::string& name) {
  std::uint32_t version = 0;
  core::ID id{};
  std::string path;
  {
    std::lock_guard lk(app.mu_);
    if (!app.vault_ || !app.vault_->IsUnlocked())
      return std::unexpected(Error("vault is locked: it can only be given from an open vault"));
    version = app.vault_->Version();
    id = app.vault_->VaultID();
    path = app.path_;
  }
  auto src = std::make_shared<vaultSource>();
  src->tmp = makeTemp(app.dir_, "give");
  if (src->tmp.empty()) return std::unexpected(Error("failed to prepare the vault transfer"));
  auto fail = [&](Error e) -> Result<std::shared_ptr<vaultSource>> {
    ::unlink(src->tmp.c_str());
    return std::unexpected(std::move(e));
  };
  auto h = vaultcopy::writeVaultBackup(src->tmp, path, Version, util::hexEncode(id), version,
                                       app.clock_->now().unix());
  if (!h) return fail(h.error());
  auto facts = backupFileFacts(src->tmp);
  if (!facts) return fail(facts.error());
  auto stored = secretKeyStoredKey(app.dir_);
  if (!stored) return fail(friendlyErr(stored.error(), "failed to read the device secret key"));
  if (!*stored && version >= core::FormatVersionV2)
    return fail(Error(
        "no secret key on this device: the transferred vault will have nothing to open it with"));
  if (*stored) {
    auto text = core::EncodeSecretKey((*stored)->view());
    (*stored)->clear();
    if (!text) return fail(Error(text.error()));
    src->key = util::SecretBytes(util::Bytes(text->begin(), text->end()));
    util::wipe(*text);
  }
  std::copy(id.begin(), id.end(), src->offer.VaultID.begin());
  src->offer.Version = version;
  src->offer.Name = name;
  src->offer.Size = facts->size;
  src->offer.SHA256 = facts->sha;
  return src;
}

Result<transport::SessionPtr> vaultRuns::accept(App& app, const Rec& rec) {
  std::shared_ptr<transport::SessionHost> host;
  {
    std::lock_guard lk(rec->mu);
    host = rec->host;
  }
  if (!host) return std::unexpected(util::errCanceled());
  std::weak_ptr<vaultXfer> weak = rec;
  auto stale = app.time_->afterFunc(vaultXferTTL, [weak] {
    if (auto r = weak.lock()) stop(*r, "the code is stale: show a new one");
  });
  auto s = host->Accept(sessionCtx(rec->ctx));
  stale->stop();
  if (!s) return std::unexpected(s.error());
  return *s;
}

void vaultRuns::runOn(App& app, const Rec& rec, Result<transport::SessionPtr> s,
                      const std::function<std::optional<Error>(transport::Session&)>& body) {
  if (!s) {
    close(*rec);
    finish(*rec, s.error());
    return;
  }
  sessionCloser closer{*s};
  rec->setSession(*s);
  // A stop that came while connecting found no session to close.
  if (auto e = rec->ctx.err()) {
    close(*rec);
    finish(*rec, *e);
    return;
  }
  watch(app, rec, 2 * vaultDecisionTimeout + app.handover_.env()->idle);
  auto err = body(**s);
  close(*rec);
  finish(*rec, err);
}

void vaultRuns::runGive(App& app, Rec rec, std::shared_ptr<vaultSource> src) {
  runOn(app, rec, accept(app, rec),
        [&](transport::Session& s) { return serve(app, rec, s, *src); });
}

void vaultRuns::runTakeListen(App& app, Rec rec) {
  runOn(app, rec, accept(app, rec), [&](transport::Session& s) { return take(app, rec, s); });
}

Result<transport::SessionPtr> vaultRuns::dial(App& app, const Rec& rec) {
  const auto limit = handshakeLimit(app.transport_.testNetwork());
  auto addrs = dialableVaultAddrs(rec->addrs);
  if (!addrs) return std::unexpected(addrs.error());
  util::SecretBytes pinOwner;
  {
    std::lock_guard lk(rec->mu);
    pinOwner = rec->pin.clone();
  }
  std::optional<Error> last;
  for (const auto& addr : *addrs) {
    if (auto e = rec->ctx.err()) return std::unexpected(*e);
    transport::DialConfig dc;
    dc.Addr = addr;
    dc.PIN = util::Bytes(pinOwner.view().begin(), pinOwner.view().end());
    dc.Self = rec->self;
    dc.Timeout = limit;
    auto s = transport::DialSession(sessionCtx(rec->ctx).withTimeout(limit), dc);
    util::wipeAndClear(dc.PIN);
    if (s) return *s;
    last = s.error();
  }
  if (auto e = rec->ctx.err()) return std::unexpected(*e);
  return std::unexpected(
      friendlyErr(*last, "failed to connect: the device is not visible on the network"));
}

void vaultRuns::runTake(App& app, Rec rec) {
  runOn(app, rec, dial(app, rec), [&](transport::Session& s) { return takeOver(app, rec, s); });
}

std::optional<Error> vaultRuns::takeOver(App& app, const Rec& rec, transport::Session& s) {
  if (rec->role != "give") return take(app, rec, s);
  auto src = prepareSource(app, rec->name);
  if (!src) return src.error();
  {
    std::lock_guard lk(rec->mu);
    rec->tmp = (*src)->tmp;
  }
  return serve(app, rec, s, **src);
}

std::optional<Error> vaultRuns::serve(App& app, const Rec& rec, transport::Session& s,
                                      vaultSource& src) {
  struct wipeKey {
    util::SecretBytes& k;
    ~wipeKey() { k.clear(); }
  } wiper{src.key};
  const auto peerVault = s.PeerVaultID();
  const bool same = peerVault && !zeroID(rec->localID) && *peerVault == rec->localID;
  rec->setPhase("running");
  emitState(*rec);
  transfer::VaultSource vs;
  vs.Offer = src.offer;
  vs.Open = [path = src.tmp]() -> transfer::Result<std::unique_ptr<transfer::ReadCloser>> {
    auto r = transfer::FileReader::Open(path);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<transfer::ReadCloser>(std::move(*r));
  };
  vs.SecretKey = src.key.view();
  // This side's own refusal ends the hand-over with its own text, not the protocol's wrapping.
  std::optional<Error> refused;
  auto approve = [&](const transfer::VaultOffer& offer, std::string_view requester) -> Status {
    rec->setOffer(offer, std::string(requester), same, true);
    auto a = ask(app, *rec, "approve");
    if (!a)
      refused = a.error();
    else if (!a->accept)
      refused = Error("denied on this device");
    if (refused) return std::unexpected(*refused);
    // The taker's own question may have just begun: it gets its full time.
    watch(app, rec, vaultDecisionTimeout + app.handover_.env()->idle);
    rec->setPhase("running");
    emitState(*rec);
    return {};
  };
  const auto idle = app.handover_.env()->idle;
  auto progress = [&](std::int64_t done, std::int64_t total) {
    rec->setProgress(done, total);
    watch(app, rec, idle);
    emitState(*rec);
  };
  auto r = transfer::ServeVault(rec->ctx, s, vs, approve, progress);
  if (!r) return refused ? *refused : r.error();
  return std::nullopt;
}

std::optional<Error> vaultRuns::take(App& app, const Rec& rec, transport::Session& s) {
  rec->setPhase("running");
  emitState(*rec);
  auto env = app.handover_.env();
  // This side's own refusal ends the hand-over with its own text, not the protocol's wrapping.
  std::optional<Error> refused;
  auto decide =
      [&](const transfer::VaultOffer& offer) -> transfer::Result<std::shared_ptr<transfer::Sink>> {
    const bool same = !zeroID(rec->localID) && rec->localID == offer.VaultID;
    rec->setOffer(offer, offer.Name, same, rec->hasLocal);
    emitState(*rec);
    auto free = env->diskFree ? env->diskFree(app.dir_) : platform::diskFreeBytes(app.dir_);
    if (free)
      if (auto short_ = spaceShortage(offer.Size, *free)) return std::unexpected(*short_);
    auto a = ask(app, *rec, "password");
    if (!a) return std::unexpected(a.error());
    if (!a->accept) return std::unexpected(Error("denied on this device"));
    auto name = newVaultToken(8);
    if (!name) return std::unexpected(Error("failed to prepare space for the vault"));
    const std::string path = app.dir_ + "/.velmora-take-" + *name + ".tmp";
    auto sink = transfer::FileSink::Create(path, offer.Size);
    if (!sink) return std::unexpected(Error("failed to prepare space for the vault"));
    {
      std::lock_guard lk(rec->mu);
      rec->password.clear();
      rec->password = util::SecretBytes::copyOf(util::asBytes(a->password));
      rec->tmp = path;
      rec->phase = "running";
    }
    // The giver's question may still be open: it gets its full time.
    watch(app, rec, vaultDecisionTimeout + env->idle);
    emitState(*rec);
    return std::shared_ptr<transfer::Sink>(std::move(*sink));
  };
  auto open =
      [&](const transfer::VaultOffer& offer) -> transfer::Result<std::shared_ptr<transfer::Sink>> {
    auto r = decide(offer);
    if (!r) refused = r.error();
    return r;
  };
  auto apply = [&](const transfer::VaultOffer& offer, util::SecretBytes& received) -> Status {
    util::SecretBytes key = std::move(received);
    std::string tmp;
    std::shared_ptr<Timer> watchdog;
    {
      std::lock_guard lk(rec->mu);
      rec->installing = true;
      rec->phase = "installing";
      tmp = rec->tmp;
      watchdog = std::move(rec->watchdog);
      rec->watchdog.reset();
    }
    // Installing and opening take a while but send nothing; the giver waits for the answer.
    if (watchdog) watchdog->stop();
    emitState(*rec);
    auto pw = rec->passwordCopy();
    if (!pw) return std::unexpected(Error("the vault password was not entered"));
    auto id = verifyVaultCredentials(tmp, pw->view(), key.view());
    if (!id) return std::unexpected(id.error());
    if (!std::equal(id->begin(), id->end(), offer.VaultID.begin()))
      return std::unexpected(Error("the accepted vault is not the one that was announced"));
    auto installed = app.installVaultBackup(tmp);
    if (!installed) return std::unexpected(installed.error());
    if (installed->err) LogError("vault-transfer", installed->err);
    {
      std::lock_guard lk(rec->mu);
      tmp = std::move(rec->tmp);
      rec->tmp.clear();
    }
    ::unlink(tmp.c_str());
    if (env->afterInstall) env->afterInstall();
    if (auto u = unlockAfterTransfer(app, pw->view(), key.view()); !u) {
      LogError("vault-transfer", Error("the vault was transferred but did not open automatically"));
    } else {
      std::lock_guard lk(rec->mu);
      rec->unlocked = true;
    }
    return {};
  };
  const auto idle = env->idle;
  auto progress = [&](std::int64_t done, std::int64_t total) {
    rec->setProgress(done, total);
    watch(app, rec, idle);
    emitState(*rec);
  };
  auto r = transfer::TakeVault(rec->ctx, s, rec->name, open, apply, progress);
  if (!r) return refused ? *refused : r.error();
  return std::nullopt;
}

Status vaultRuns::unlockAfterTransfer(App& app, util::ByteView password, util::ByteView key) {
  std::uint32_t version = 0;
  {
    std::lock_guard lk(app.mu_);
    if (!app.vault_) return std::unexpected(Error("vault is not loaded"));
    version = app.vault_->Version();
  }
  const std::string_view pw = util::asChars(password);
  if (version < core::FormatVersionV2) return app.Unlock(pw);
  if (key.empty()) return std::unexpected(Error("the vault's secret key did not arrive"));
  return app.UnlockWithSecretKey(pw, util::asChars(key));
}

Result<core::ID> verifyVaultCredentials(const std::string& copy, util::ByteView password,
                                        util::ByteView key) {
  std::ifstream in(copy, std::ios::binary);
  if (!in) return std::unexpected(Error("the accepted vault copy does not open"));
  auto h = vaultcopy::readBackupHeader(in);
  if (!h) return std::unexpected(h.error());
  if (h->vaultSize < 0 || h->vaultSize > static_cast<std::int64_t>(maxVaultImage))
    return std::unexpected(Error("the accepted vault copy is truncated"));
  util::SecretBytes image(static_cast<std::size_t>(h->vaultSize));
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (static_cast<std::size_t>(in.gcount()) != image.size())
    return std::unexpected(Error("the accepted vault copy is truncated"));
  auto v = core::VaultFromBytes(image.view());
  if (!v)
    return std::unexpected(
        Error("the transferred file is not a velmora vault (or it is corrupted)"));
  struct relock {
    core::Vault& v;
    ~relock() { v.Lock(); }
  } relocker{**v};
  util::SecretBytes pw = util::SecretBytes::copyOf(password);
  if ((*v)->Version() < core::FormatVersionV2) {
    if (auto s = (*v)->Unlock(pw.view()); !s)
      return std::unexpected(friendlyErr(s.error(), "the vault password does not fit"));
  } else {
    if (key.empty())
      return std::unexpected(Error(
          "the secret key did not arrive with the vault: there will be nothing to sign in with"));
    auto decoded = core::DecodeSecretKey(util::asChars(key));
    if (!decoded) return std::unexpected(Error("the vault's secret key was not parsed"));
    if (auto s = (*v)->UnlockTwoFactor(pw.view(), decoded->view()); !s)
      return std::unexpected(friendlyErr(s.error(), "the vault password does not fit"));
  }
  return (*v)->VaultID();
}

}  // namespace velmora::desktop
