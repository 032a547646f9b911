// The vault hand-over's record, its service methods and the two questions it asks. The runs that
// move the data are in vault_xfer_runs.cpp.
#include "desktop/nearby/vault_xfer.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/primitives.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/events.hpp"
#include "desktop/nearby/detail/vault_runs.hpp"
#include "peers/peers.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {
namespace {

using util::Error;

// Shown for both refusals in ready: another start is still being prepared, or the current record
// has not finished.
const char* const errInProgress =
    "a transfer is already in progress: wait for it to finish or cancel it";

Error errorText(std::string_view t) {
  return Error(std::string(t));
}

}  // namespace

// --- DTOs --------------------------------------------------------------------------------------

util::Json VaultOfferDto::toJson() const {
  // Empty texts and zero numbers are left out, so a reader must take a missing key as empty or
  // zero. The two flags are written even when false.
  util::Json j = util::Json::object();
  if (!name.empty()) j["name"] = name;
  if (!vaultID.empty()) j["vault_id"] = vaultID;
  if (vaultVersion != 0) j["vault_version"] = vaultVersion;
  if (size != 0) j["size"] = size;
  j["same_vault"] = sameVault;
  j["has_local"] = hasLocal;
  if (!file.empty()) j["file"] = file;
  return j;
}

// The reserve below has to cover each key this method can write, fifteen from "active" to
// "unlocked". A sixteenth key needs a larger number, or adding it may move the members again.
util::Json VaultStateDto::toJson() const {
  util::Json j = util::Json::object();
  // Made at its final size: growing copies every member, the codes with their PIN too, and frees
  // the old copies unwiped.
  j.get_ref<util::Json::object_t&>().reserve(15);
  j["active"] = active;
  if (!role.empty()) j["role"] = role;
  if (!phase.empty()) j["phase"] = phase;
  if (!addr.empty()) j["addr"] = addr;
  if (!qr.empty()) j["qr"] = qr;
  if (!code.empty()) j["code"] = code;
  if (!deviceName.empty()) j["device_name"] = deviceName;
  if (!peerName.empty()) j["peer_name"] = peerName;
  if (offer) j["offer"] = offer->toJson();
  if (!token.empty()) j["token"] = token;
  j["done"] = done;
  j["total"] = total;
  if (!error.empty()) j["error"] = error;
  if (expiresAt != 0) j["expires_at"] = expiresAt;
  if (unlocked) j["unlocked"] = true;
  return j;
}

// Unlike the state's JSON, role and ok are written in each case, so the front end can tell how the
// transfer ended without looking for an error text.
util::Json VaultDoneDto::toJson() const {
  util::Json j = util::Json::object();
  j["role"] = role;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (!vaultID.empty()) j["vault_id"] = vaultID;
  if (!name.empty()) j["name"] = name;
  if (size != 0) j["size"] = size;
  if (unlocked) j["unlocked"] = unlocked;
  return j;
}

// --- The record --------------------------------------------------------------------------------

void vaultXfer::setPhase(std::string p) {
  std::lock_guard lk(mu);
  phase = std::move(p);
}

// Storing the session in the record lets stop, close and the watchdog close it from other threads.
void vaultXfer::setSession(transport::SessionPtr s) {
  std::lock_guard lk(mu);
  sess = std::move(s);
}

// Also restarts the progress at 0 of the offered size. An empty peer keeps the name learned
// earlier.
void vaultXfer::setOffer(const transfer::VaultOffer& o, const std::string& peer, bool same,
                         bool local) {
  std::lock_guard lk(mu);
  offer = o;
  hasOffer = true;
  if (!peer.empty()) peerName = peer;
  sameVault = same;
  offerHasLocal = local;
  done = 0;
  total = o.Size;
}

void vaultXfer::setProgress(std::int64_t d, std::int64_t t) {
  std::lock_guard lk(mu);
  done = d;
  total = t;
}

// The caller holds mu. The three members go together: without the queue, an answer that still
// carries the old token is refused.
void vaultXfer::clearAnswerLocked() {
  answerToken.clear();
  answerKind.clear();
  answerCh.reset();
}

void vaultXfer::clearAnswer() {
  std::lock_guard lk(mu);
  clearAnswerLocked();
}

// Returns a clone, so the caller can work without the lock and close may clear the original
// meanwhile. Nothing means no password is held.
std::optional<util::SecretBytes> vaultXfer::passwordCopy() const {
  std::lock_guard lk(mu);
  if (password.empty()) return std::nullopt;
  return password.clone();
}

// Set by finish, not by stop. A record in phase "canceled" whose run has not reached finish still
// counts as running, and ready refuses a new start until then.
bool vaultXfer::isFinished() const {
  std::lock_guard lk(mu);
  return finished;
}

// Reads the whole record under one hold of mu, so phase, offer and progress belong together.
// Callers must not hold mu.
VaultStateDto vaultXfer::snapshot() const {
  std::lock_guard lk(mu);
  VaultStateDto d;
  d.active = true;
  d.role = role;
  d.phase = phase;
  d.addr = addrs;
  d.qr = qr;
  // The typed code is derived from the PIN on each call and only while a QR text is set. Records
  // made by takeStart have none, and close clears both, so a later state carries neither code.
  if (!qr.empty()) d.code = typedVaultCode(role, addrs, pin.view());
  d.deviceName = name;
  d.peerName = peerName;
  if (hasOffer) {
    VaultOfferDto o;
    o.name = offer.Name;
    if (!zeroID(offer.VaultID)) o.vaultID = transport::VaultIDHex(offer.VaultID);
    o.vaultVersion = offer.Version;
    o.size = offer.Size;
    o.sameVault = sameVault;
    o.hasLocal = offerHasLocal;
    // Only the file name goes out, not its directory: "/home/u/main.db" becomes "main.db". A
    // receiver sees it only when the offer is for the vault it already has.
    if (role == "give" || sameVault) o.file = std::filesystem::path(path).filename().string();
    d.offer = o;
  }
  d.token = answerToken;
  d.done = done;
  d.total = total;
  if (err) d.error = err->text();
  d.expiresAt = expires.unix();
  d.unlocked = unlocked;
  return d;
}

// --- Small helpers -----------------------------------------------------------------------------

std::expected<util::SecretBytes, Error> newVaultPIN() {
  // Fails on a short result as well as on an error, so a PIN that is returned has exactly
  // vaultPinBytes bytes.
  auto b = core::randomBytes(vaultPinBytes);
  if (!b || b->size() != vaultPinBytes)
    return std::unexpected(Error("failed to create the transfer code"));
  return util::SecretBytes(std::move(*b));
}

// The token is hex text, two characters a byte: n = 16 gives 32 characters. The raw bytes sit in a
// SecretBytes while they are encoded.
std::expected<std::string, Error> newVaultToken(std::size_t n) {
  auto b = core::randomBytes(n);
  if (!b) return std::unexpected(Error(b.error()));
  util::SecretBytes raw(std::move(*b));
  return util::hexEncode(raw.view());
}

// Reports no error: text of the wrong length or with non-hex characters gives a digest of zeros,
// so callers that need to know must check the text themselves.
transfer::Digest shaFromHex(std::string_view hex) {
  transfer::Digest d{};
  if (hex.size() != 2 * d.size()) return d;
  auto b = util::hexDecode(hex);
  if (!b || b->size() != d.size()) return d;
  std::copy(b->begin(), b->end(), d.begin());
  return d;
}

// Size and digest come from one hashFile call, so they describe the same reading of the file.
std::expected<copyFacts, Error> backupFileFacts(const std::string& path) {
  auto h = vaultcopy::hashFile(path);
  if (!h) return std::unexpected(Error("failed to read the vault copy"));
  return copyFacts{static_cast<std::int64_t>(h->size), shaFromHex(h->sha256)};
}

// Nothing means there is room, and free space exactly equal to the need is enough. The margin is
// both the reserve on top of the size and the divisor in the message: a size of 5 margins needs 6
// and is reported as 5 + 1 = 6. The MB in the text is right only while the margin is one megabyte.
std::optional<Error> spaceShortage(std::int64_t size, std::uint64_t free) {
  const auto need = static_cast<std::uint64_t>(size) + vaultSpaceMargin;
  if (free >= need) return std::nullopt;
  return Error(util::sprintf("not enough space on the device: need %lld MB, free %lld MB",
                             static_cast<long long>(size / vaultSpaceMargin + 1),
                             static_cast<long long>(free / vaultSpaceMargin)));
}

// --- Record life -------------------------------------------------------------------------------

Status vaultRuns::ready(App& app) {
  // The checks and the claim below share one hold of the lock, so of two starts arriving together
  // only one gets through.
  std::lock_guard lk(app.handover_.mu_);
  if (app.handover_.starting_) return std::unexpected(Error(errInProgress));
  // The record's own lock nests inside the service's mu_ here only; nothing takes them the other
  // way round.
  if (app.handover_.current_ && !app.handover_.current_->isFinished())
    return std::unexpected(Error(errInProgress));
  // The claim blocks other starts until setCurrent installs a record or release gives it up.
  // Whoever gets a success from here must see to one of the two, which is what startGuard is for.
  app.handover_.starting_ = true;
  return {};
}

// Only for the start that holds the claim. Called by another, it would drop that start's claim and
// let a second one in beside it.
void vaultRuns::release(App& app) {
  std::lock_guard lk(app.handover_.mu_);
  app.handover_.starting_ = false;
}

// Returns a shared pointer, so the record stays alive for the caller even if another thread
// replaces it.
vaultRuns::Rec vaultRuns::current(App& app) {
  std::lock_guard lk(app.handover_.mu_);
  return app.handover_.current_;
}

// Installs the record and ends the claim under one lock, which leaves no gap for another start to
// slip through. The earlier record is moved out so that it is stopped, and possibly destroyed,
// after mu_ is released.
void vaultRuns::setCurrent(App& app, const Rec& rec) {
  Rec previous;
  {
    std::lock_guard lk(app.handover_.mu_);
    previous = std::move(app.handover_.current_);
    app.handover_.current_ = rec;
    app.handover_.starting_ = false;
  }
  // After a successful ready the earlier record is already finished, and stop returns at once for
  // such a record.
  if (previous) stop(*previous, "");
  emitState(*rec);
}

// The snapshot takes the record's mu, so callers emit after releasing it, as ask and finish do.
void vaultRuns::emitState(const vaultXfer& rec) {
  emitEvent("vault:state", rec.snapshot().toJson());
}

// Only asks the run to end: it sets the phase, cancels the context and closes the connections. The
// record counts as finished once the run calls finish. A non-empty reason is kept in stopText,
// which finish puts ahead of the error the run comes back with.
void vaultRuns::stop(vaultXfer& rec, const std::string& reason) {
  transport::SessionPtr sess;
  std::shared_ptr<transport::SessionHost> host;
  {
    std::lock_guard lk(rec.mu);
    // While installing is set a stop has no effect at all, so the installation is not cut off
    // halfway.
    if (rec.finished || rec.installing) return;
    if (!reason.empty()) rec.stopText = reason;
    if (rec.phase != "done" && rec.phase != "error") {
      rec.phase = "canceled";
      if (!rec.stopText.empty() && !rec.err) rec.err = Error(rec.stopText);
    }
    // Only copied: the record keeps its pointers for close to take over. Closing happens below,
    // outside the lock.
    sess = rec.sess;
    host = rec.host;
  }
  // The wait in ask hangs off this context, so a run waiting for the user's answer wakes up too.
  rec.ctx.cancel();
  if (sess) sess->Close();
  if (host) host->Close();
}

// Settles the outcome once; later calls return without an event. The order of the cases matters,
// because a closed session makes the run fail with some error of its own. A stop reason comes
// first, then the watchdog's mark, then the kind of the error. If the watchdog closed the session,
// the user reads that the other device stopped responding, not the session's error.
void vaultRuns::finish(vaultXfer& rec, const std::optional<Error>& err) {
  VaultDoneDto done;
  {
    std::lock_guard lk(rec.mu);
    if (rec.finished) return;
    rec.finished = true;
    if (!err) {
      rec.phase = "done";
      // A stop that came too late may have left an error here; a run that succeeded still ends as
      // "done".
      rec.err.reset();
    } else if (!rec.stopText.empty()) {
      rec.phase = "canceled";
      rec.err = Error(rec.stopText);
    } else if (rec.idleHit) {
      rec.phase = "error";
      rec.err = Error("the other device stopped responding");
    } else if (err->is(util::errCanceled()) || err->is(util::errDeadlineExceeded()) ||
               err->is(transport::ErrContextCanceled()) ||
               err->is(transport::ErrContextDeadline())) {
      rec.phase = "canceled";
      // Keeps an error that is already recorded, since it was set closer to the cause.
      if (!rec.err) rec.err = *err;
    } else {
      rec.phase = "error";
      rec.err = *err;
    }
    // A question still open when the run ends must not accept an answer any more.
    rec.clearAnswerLocked();
    done.role = rec.role;
    done.ok = rec.phase == "done";
    if (rec.err && !done.ok) done.error = rec.err->text();
    // Without an offer this is the hex of the zero ID, so "vault_id" is present in the done event
    // even then. The snapshot leaves a zero ID out.
    done.vaultID = util::hexEncode(rec.hasOffer ? rec.offer.VaultID : transport::ID16{});
    if (rec.hasOffer) {
      done.name = rec.offer.Name;
      done.size = rec.offer.Size;
    }
    done.unlocked = rec.unlocked;
  }
  // Emitted after the lock is released, the final state before "vault:done", so a listener to the
  // second already has the first.
  emitState(rec);
  emitEvent("vault:done", done.toJson());
}

// Releases what the record holds. Everything is moved out under the lock and closed after it, so a
// second call finds nothing left to close or delete. The PIN, QR text and password are cleared
// here, while role, phase, offer and error stay for later snapshots.
void vaultRuns::close(vaultXfer& rec) {
  std::shared_ptr<transport::SessionHost> host;
  transport::SessionPtr sess;
  std::string tmp;
  std::shared_ptr<Timer> watchdog;
  {
    std::lock_guard lk(rec.mu);
    host = std::move(rec.host);
    rec.host.reset();
    sess = std::move(rec.sess);
    rec.sess.reset();
    rec.pin.clear();
    rec.qr.clear();
    tmp = std::move(rec.tmp);
    // A moved-from string has no guaranteed value; the clear makes sure that a second close does
    // not unlink the path again.
    rec.tmp.clear();
    rec.password.clear();
    watchdog = std::move(rec.watchdog);
    rec.watchdog.reset();
  }
  if (watchdog) watchdog->stop();
  if (host) host->Close();
  rec.ctx.cancel();
  if (sess) sess->Close();
  if (!tmp.empty()) ::unlink(tmp.c_str());
}

// Closes the session if the limit passes. Calling it again replaces the timer, so the limit then
// counts from the latest call. The callback holds a weak pointer because the record owns the
// timer, and a strong one could keep the record alive through its own watchdog.
void vaultRuns::watch(App& app, const Rec& rec, util::Duration limit) {
  std::weak_ptr<vaultXfer> weak = rec;
  auto timer = app.time_->afterFunc(limit, [weak] {
    auto r = weak.lock();
    if (!r) return;
    transport::SessionPtr sess;
    {
      std::lock_guard lk(r->mu);
      // After finish, or once close has taken the session, there is nothing to interrupt.
      if (r->finished || !r->sess) return;
      // Set before the session is closed, so that finish finds the mark when the run fails because
      // of that close.
      r->idleHit = true;
      sess = r->sess;
    }
    sess->Close();
  });
  std::shared_ptr<Timer> old;
  {
    std::lock_guard lk(rec->mu);
    old = std::move(rec->watchdog);
    rec->watchdog = std::move(timer);
  }
  if (old) old->stop();
}

// Blocks the calling run until the user answers, the time limit passes or the run is cancelled. A
// refusal comes back as a vaultAnswer, not as an error, so the caller must look at its accept
// value.
Result<vaultAnswer> vaultRuns::ask(App& app, vaultXfer& rec, const std::string& kind) {
  auto token = newVaultToken(vaultAnswerBytes);
  if (!token) return std::unexpected(Error("failed to prepare the request"));
  // Shared, because answer may push into the queue after this call has given up. One place is
  // enough, since answer hands each queue out only once.
  auto q = std::make_shared<util::BlockingQueue<vaultAnswer>>(1);
  {
    std::lock_guard lk(rec.mu);
    // Token, kind and queue are in place before the state goes out below, so a front end that
    // replies at once is already accepted.
    rec.answerToken = *token;
    rec.answerKind = kind;
    rec.answerCh = q;
    rec.phase = kind;
  }
  // A child of the run's context: the time limit ends this wait only, while cancelling the run
  // ends it too.
  const util::Context wait = rec.ctx.withCancel();
  // Tells the two endings of the wait apart. It is shared because the timer's callback may still
  // hold it after this function returns.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto timer = app.time_->afterFunc(vaultDecisionTimeout, [wait, timedOut] {
    timedOut->store(true);
    wait.cancel();
  });
  emitState(rec);
  auto got = q->pop(wait);
  timer->stop();
  wait.cancel();
  {
    std::lock_guard lk(rec.mu);
    // The queue is usually gone already when an answer arrived. The comparison keeps this call
    // from clearing a question that is not its own.
    if (rec.answerCh == q) rec.clearAnswerLocked();
  }
  if (got) return std::move(*got);
  // The flag is checked first, because the limit cancels only the child context and leaves no
  // error in rec.ctx.
  if (timedOut->load()) return std::unexpected(Error("the response wait timed out"));
  if (auto e = rec.ctx.err()) return std::unexpected(*e);
  return std::unexpected(util::errCanceled());
}

// Delivers the user's reply to the run waiting in ask. The token must match the open question and
// so must the kind, so an approval cannot settle a password question.
Status vaultRuns::answer(App& app, std::string_view token, std::string_view kind, vaultAnswer a) {
  auto rec = current(app);
  if (!rec) return std::unexpected(Error("no vault transfer in progress"));
  std::shared_ptr<util::BlockingQueue<vaultAnswer>> q;
  {
    std::lock_guard lk(rec->mu);
    if (!rec->answerCh || rec->answerToken.empty() ||
        !util::constantTimeEqual(util::asBytes(rec->answerToken), util::asBytes(token)) ||
        rec->answerKind != kind)
      return std::unexpected(Error("this request is no longer relevant"));
    // Taking the queue and clearing the question under the same lock makes the token good for one
    // reply. A double click gets the "no longer relevant" error the second time.
    q = std::move(rec->answerCh);
    rec->clearAnswerLocked();
  }
  (void)q->tryPush(std::move(a));
  return {};
}

void vaultRuns::spawn(App& app, std::function<void()> fn) {
  app.transport_.spawn(std::move(fn));
}

// --- Service methods ---------------------------------------------------------------------------

namespace {

// Releases the start admission on every way out unless the record became current.
struct startGuard {
  // Create it only after ready has succeeded: its destructor gives up the claim, whoever holds it.
  App& app;
  bool armed = true;
  ~startGuard() {
    if (armed) vaultRuns::release(app);
  }

  // Makes the record current and starts its run. The caller sees the state the run started in;
  // the run may move on at once.
  VaultStateDto launch(const vaultRuns::Rec& rec, std::function<void()> run) {
    // From here setCurrent ends the claim. If the destructor released it once more, it could drop
    // the claim of a newer start, admitted after this run had already finished.
    armed = false;
    vaultRuns::setCurrent(app, rec);
    // Taken before the worker starts, so the caller gets the initial state even if the run fails
    // immediately.
    auto started = rec->snapshot();
    vaultRuns::spawn(app, std::move(run));
    return started;
  }
};

// This device as the other side sees it.
transport::Peer selfPeer(const peers::DeviceIdentity& ident, const transport::ID16& vaultID) {
  transport::Peer self;
  self.ID = ident.ID;
  self.Name = ident.Name;
  self.Form = platform::deviceForm();
  self.VaultID = vaultID;
  return self;
}

}  // namespace

// Swaps in a new object instead of changing the old one, so a run that already holds the
// environment keeps it unchanged.
void HandoverService::setEnv(VaultXferEnv env) {
  std::lock_guard lk(mu_);
  env_ = std::make_shared<VaultXferEnv>(std::move(env));
}

// Creates a default environment on first use, so the result is not null.
std::shared_ptr<const VaultXferEnv> HandoverService::env() {
  std::lock_guard lk(mu_);
  if (!env_) env_ = std::make_shared<VaultXferEnv>();
  return env_;
}

// The ID is filled in only when the App holds a vault object. Otherwise has follows Exists, so has
// may be true while the ID was not filled in.
vaultRuns::localVault vaultRuns::local(App& app) {
  localVault local;
  {
    std::lock_guard lk(app.mu_);
    local.path = app.path_;
    if (app.vault_) {
      local.id = app.vault_->VaultID();
      local.has = true;
    }
  }
  if (!local.has) local.has = app.Exists();
  return local;
}

vaultRuns::Rec vaultRuns::record(App& app, const std::string& role, const transport::Peer& self,
                                 const std::string& name, const localVault& local) {
  auto rec = std::make_shared<vaultXfer>();
  rec->role = role;
  rec->self = self;
  rec->name = name;
  rec->path = local.path;
  rec->localID = local.id;
  rec->hasLocal = local.has;
  // The lifetime counts from the making of the record, which giveStart and receiveStart do after
  // they have begun to listen.
  rec->expires = app.clock_->now().add(vaultXferTTL);
  return rec;
}

Result<VaultStateDto> HandoverService::giveStart() {
  if (auto r = vaultRuns::ready(app_); !r) return std::unexpected(r.error());
  startGuard guard{app_};
  vaultRuns::localVault local;
  {
    // The lock covers just the checks and the copying of ID and path; the slow work of making the
    // copy and listening runs without it.
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(errorText("vault is not initialized"));
    if (!app_.vault_->IsUnlocked()) return std::unexpected(errorText("vault is locked"));
    local = {app_.vault_->VaultID(), true, app_.path_};
  }
  auto ident = peers::DeviceID(app_.dir_, peers::HostName);
  // The offer names this device; without an identity the copy is not even made.
  if (!ident) return std::unexpected(Error("failed to identify the device"));
  auto src = vaultRuns::prepareSource(app_, ident->Name);
  if (!src) return std::unexpected(src.error());
  // Until the record exists this function owns the temporary copy, so each failure after
  // prepareSource must delete it. Once rec->tmp is set, close does that, and a new early return
  // belongs before that point.
  auto dropCopy = [&] { ::unlink((*src)->tmp.c_str()); };
  auto pin = newVaultPIN();
  if (!pin) {
    dropCopy();
    return std::unexpected(pin.error());
  }
  const auto self = selfPeer(*ident, local.id);
  auto host = vaultRuns::listen(app_, "give", pin->view(), ident->Name, self);
  if (!host) {
    dropCopy();
    return std::unexpected(host.error());
  }
  auto rec = vaultRuns::record(app_, "give", self, ident->Name, local);
  rec->addrs = host->addrs;
  // Moved only now: listen above still reads the PIN through a view.
  rec->pin = std::move(*pin);
  rec->qr = host->qr;
  rec->tmp = (*src)->tmp;
  rec->host = host->host;
  rec->phase = "listen";
  return guard.launch(rec, [this, rec, s = *src] { vaultRuns::runGive(app_, rec, s); });
}

// Needs no open vault, unlike giveStart, and makes no copy, so the early returns have no file to
// delete.
Result<VaultStateDto> HandoverService::receiveStart() {
  if (auto r = vaultRuns::ready(app_); !r) return std::unexpected(r.error());
  startGuard guard{app_};
  const auto local = vaultRuns::local(app_);
  auto pin = newVaultPIN();
  if (!pin) return std::unexpected(pin.error());
  auto ident = peers::DeviceID(app_.dir_, peers::HostName);
  if (!ident) return std::unexpected(Error("failed to identify the device"));
  const auto self = selfPeer(*ident, local.id);
  auto host = vaultRuns::listen(app_, "take", pin->view(), ident->Name, self);
  if (!host) return std::unexpected(host.error());
  auto rec = vaultRuns::record(app_, "take", self, ident->Name, local);
  rec->addrs = host->addrs;
  rec->pin = std::move(*pin);
  rec->qr = host->qr;
  rec->host = host->host;
  rec->phase = "listen";
  return guard.launch(rec, [this, rec] { vaultRuns::runTakeListen(app_, rec); });
}

// The joining side: it listens nowhere and takes addresses and PIN from the other device's code.
// It sets no QR text, so its state offers no code to show.
Result<VaultStateDto> HandoverService::takeStart(std::string_view code) {
  if (auto r = vaultRuns::ready(app_); !r) return std::unexpected(r.error());
  startGuard guard{app_};
  auto qr = parseVaultQR(code);
  if (!qr) return std::unexpected(qr.error());
  // The code names the role of the device that shows it, and this one takes the opposite: "take"
  // in the code makes this side "give".
  const std::string role = qr->Role == "take" ? "give" : "take";
  const auto local = vaultRuns::local(app_);
  auto ident = peers::DeviceID(app_.dir_, peers::HostName);
  if (!ident) return std::unexpected(Error("failed to identify the device"));
  // The length is checked before decoding: the PIN must be exactly two hex digits for each of its
  // bytes.
  auto pin = qr->PIN.size() == 2 * vaultPinBytes
                 ? util::hexDecode(qr->PIN)
                 : std::expected<util::Bytes, Error>(std::unexpected(Error("")));
  // Wiped before the result is checked, so the text does not outlast a failed decode either.
  util::wipe(qr->PIN);
  if (!pin || pin->size() != vaultPinBytes)
    return std::unexpected(Error("the access code in the code is corrupted"));
  const auto self = selfPeer(*ident, local.id);
  auto rec = vaultRuns::record(app_, role, self, ident->Name, local);
  rec->addrs = qr->Addr;
  rec->pin = util::SecretBytes(std::move(*pin));
  return guard.launch(rec, [this, rec] { vaultRuns::runTake(app_, rec); });
}

// Works in two steps. On a running transfer it asks for the stop and returns the state at that
// moment; on a finished one it drops the record and announces an inactive state, which dismisses
// the result. With no record it returns the inactive state without an event.
VaultStateDto HandoverService::stop() {
  auto rec = vaultRuns::current(app_);
  if (!rec) return {};
  if (rec->isFinished()) {
    {
      std::lock_guard lk(mu_);
      // Another start may have installed its record since the pointer was read, and that one must
      // stay.
      if (current_ == rec) current_.reset();
    }
    emitEvent("vault:state", VaultStateDto{}.toJson());
    return {};
  }
  vaultRuns::stop(*rec, "");
  return rec->snapshot();
}

VaultStateDto HandoverService::state() {
  auto rec = vaultRuns::current(app_);
  if (!rec) return {};
  return rec->snapshot();
}

Status HandoverService::approve(std::string_view token, bool accept) {
  return vaultRuns::answer(app_, token, "approve", vaultAnswer(accept, ""));
}

Status HandoverService::enterPassword(std::string_view token, std::string_view password,
                                      bool accept) {
  // Refused before the token is used up, so the question stays open and the user can try again.
  // Declining needs no password.
  if (accept && password.empty())
    return std::unexpected(Error("the vault password was not entered"));
  return vaultRuns::answer(app_, token, "password", vaultAnswer(accept, std::string(password)));
}

// Unlike stop, leaves a finished record in place, so its result can still be read.
void HandoverService::stopCurrent() {
  if (auto rec = vaultRuns::current(app_)) vaultRuns::stop(*rec, "");
}

VaultStateDto App::VaultStop() {
  return handover_.stop();
}

VaultStateDto App::VaultState() {
  return handover_.state();
}

Result<VaultStateDto> App::VaultGiveStart() {
  return handover_.giveStart();
}

Result<VaultStateDto> App::VaultReceiveStart() {
  return handover_.receiveStart();
}

Result<VaultStateDto> App::VaultTakeStart(std::string_view code) {
  return handover_.takeStart(code);
}

Status App::VaultApprove(std::string_view token, bool accept) {
  return handover_.approve(token, accept);
}

Status App::VaultPassword(std::string_view token, std::string_view password, bool accept) {
  return handover_.enterPassword(token, password, accept);
}

void App::setVaultXferEnv(VaultXferEnv env) {
  handover_.setEnv(std::move(env));
}

// --- Bindings ----------------------------------------------------------------------------------

namespace {

using bridgeargs::boolean;
using bridgeargs::done;
using bridgeargs::str;

shell::MethodResult state(const Result<VaultStateDto>& r) {
  if (!r) return std::unexpected(r.error());
  return r->toJson();
}

}  // namespace

// The handlers keep a reference to app, which must therefore outlive their use by the bridge.
// Arguments go by position, so a changed order here must be matched by the front end.
void bindVaultXferMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.VaultGiveStart",
              [&app](const shell::Json&) { return state(app.VaultGiveStart()); });
  bridge.bind("main.App.VaultReceiveStart",
              [&app](const shell::Json&) { return state(app.VaultReceiveStart()); });
  bridge.bind("main.App.VaultTakeStart", [&app](const shell::Json& args) -> shell::MethodResult {
    VELMORA_ARG(code, str(args, 0));
    return state(app.VaultTakeStart(*code));
  });
  bridge.bind("main.App.VaultStop", [&app](const shell::Json&) -> shell::MethodResult {
    return app.VaultStop().toJson();
  });
  bridge.bind("main.App.VaultState", [&app](const shell::Json&) -> shell::MethodResult {
    return app.VaultState().toJson();
  });
  bridge.bind("main.App.VaultApprove", [&app](const shell::Json& args) -> shell::MethodResult {
    VELMORA_ARG(token, str(args, 0));
    VELMORA_ARG(accept, boolean(args, 1));
    return done(app.VaultApprove(*token, *accept));
  });
  bridge.bind("main.App.VaultPassword", [&app](const shell::Json& args) -> shell::MethodResult {
    VELMORA_ARG(token, str(args, 0));
    VELMORA_ARG(password, str(args, 1));
    // Checked by hand, because the password has already been read by now and must be wiped before
    // an unreadable flag ends the call.
    auto accept = boolean(args, 2);
    if (!accept) {
      util::wipe(*password);
      return std::unexpected(accept.error());
    }
    auto r = app.VaultPassword(*token, *password, *accept);
    // The service works on its own copy of the password, so this one can be wiped whether the call
    // succeeded or not.
    util::wipe(*password);
    return done(r);
  });
}

}  // namespace velmora::desktop
