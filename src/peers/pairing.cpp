// Pairing: the invite store, the exchange on both sides and the saved-device facade.
#include "peers/internal.hpp"
#include "util/codec.hpp"
#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

// Pairs two devices through short-lived, single-use invites, then manages the devices saved that
// way. PairingStart puts an invite in the map guarded by mu, and its secret and code become trust
// secrets whose tags lead back to it. On the showing side, approvePairing uses up the invite and
// stores the other device; PairWithSecret on the dialling side stores its peer only after that
// exchange succeeds, so both keep the same secret. Methods ending in Locked expect mu to be held
// already. The rest passes edits to the saved-device registry and looks for grants that need a
// prompt once a minute.
const char* const errUnavailable = "p2p: saved devices are unavailable";
const char* const errAlreadySavedHere =
    "this device is already saved: remove it first to pair again";
const char* const errAlreadySavedThere =
    "this device is already saved: remove it on this device to pair again";

// Matches the registry's error by its exact text. If that wording changes, this must change too,
// or users get the registry's text instead of advice on which device to remove the entry from.
bool isAlreadySaved(const Error& e) {
  return e.text() == "saved devices: this device is already saved";
}

}  // namespace

std::string pairedName(std::string_view claimed, const std::string& devID) {
  if (claimed.empty()) return devID;
  if (claimed.size() <= savedMaxNameLen) return std::string(claimed);
  // Every invalid sequence goes, which includes a character the cut went through.
  std::string_view name = claimed.substr(0, savedMaxNameLen);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto [r, n] = util::detail::decodeRune(name, i);
    // Skips a single byte, so a valid character right after a bad byte is still found.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

// --- The invite store --------------------------------------------------------------------------

void Hub::Impl::dropPairingLocked(std::uint64_t id) {
  // An id that is not in the map is ignored.
  auto it = pairing.find(id);
  if (it == pairing.end()) return;
  it->second.secret.clear();
  it->second.code.clear();
  pairing.erase(it);
}

void Hub::Impl::purgePairingLocked(Time t) {
  // Ids are collected first because erasing inside the range loop would invalidate its iterator.
  std::vector<std::uint64_t> gone;
  // The comparison is strict: an invite still counts at the very moment it expires.
  for (const auto& [id, inv] : pairing)
    if (t > inv.expires) gone.push_back(id);
  for (auto id : gone) dropPairingLocked(id);
}

void Hub::Impl::pairingStopLocked() {
  while (!pairing.empty()) dropPairingLocked(pairing.begin()->first);
}

// Each invite yields two secrets, and the tag's lowest bit tells which one a session used. Invite
// 3 gets tag 6 for its secret and 7 for its code; takePairing halves either back to 3.
std::vector<transport::TrustSecret> Hub::Impl::pairingPinSecretsLocked(Time t) {
  purgePairingLocked(t);
  std::vector<transport::TrustSecret> out;
  out.reserve(pairing.size() * 2);
  for (const auto& [id, inv] : pairing) {
    out.push_back({util::toBytes(inv.secret.view()), id * 2});
    out.push_back({util::toBytes(inv.code.view()), id * 2 + 1});
  }
  return out;
}

Result<PairingState> Hub::Impl::pairingStateLocked(const PairingInvite& inv) const {
  auto qr = buildPairingQR(inv.secret.view(), selfID, selfName, inv.expires);
  if (!qr) return std::unexpected(qr.error());
  return PairingState{inv.id, std::move(*qr), formatPairingCode(inv.code.view()), inv.expires};
}

Result<PairingState> Hub::PairingStart() {
  static const Error tooMany(
      util::sprintf("pairing: at most %d invites at once", int{pairingMaxInvites}));
  std::lock_guard l(d_->mu);
  if (!d_->running) return std::unexpected(Error("pairing: the transfer is not running"));
  const Time t = d_->now();
  // Purging first keeps expired invites from counting towards the limit.
  d_->purgePairingLocked(t);
  if (d_->pairing.size() >= pairingMaxInvites) return std::unexpected(tooMany);
  auto secret = newPairingSecret();
  if (!secret) return std::unexpected(secret.error());
  auto code = newPairingCode();
  if (!code) return std::unexpected(code.error());  // the secret wipes itself
  // Ids only go up and are not reused after a drop, so a late session's tag cannot match a newer
  // invite.
  const std::uint64_t id = ++d_->pairingNext;
  auto& inv = d_->pairing[id];
  inv.id = id;
  inv.secret = std::move(*secret);
  inv.code = std::move(*code);
  inv.expires = t.add(pairingTTL);
  auto state = d_->pairingStateLocked(inv);
  // An invite that cannot be shown is of no use, and would hold a place until it expired.
  if (!state) d_->dropPairingLocked(id);
  return state;
}

void Hub::PairingStop() {
  std::lock_guard l(d_->mu);
  d_->pairingStopLocked();
}

std::vector<PairingState> Hub::PairingList() {
  std::lock_guard l(d_->mu);
  d_->purgePairingLocked(d_->now());
  std::vector<PairingState> out;
  for (const auto& [_, inv] : d_->pairing)
    if (auto s = d_->pairingStateLocked(inv)) out.push_back(std::move(*s));
  return out;
}

// Lookup, copy and removal happen under one lock, so two sessions cannot both take an invite.
// Using either of its values ends both.
std::optional<SecretBytes> Hub::takePairing(std::uint64_t tag) {
  std::lock_guard l(d_->mu);
  const std::uint64_t id = tag >> 1;
  auto it = d_->pairing.find(id);
  if (it == d_->pairing.end()) return std::nullopt;
  // Checked again here because the invite may have expired after its secrets were handed out.
  if (d_->now() > it->second.expires) {
    d_->dropPairingLocked(id);
    return std::nullopt;
  }
  // The copy has to come before the drop, which clears the stored values. It is the value the
  // session used, so a pairing by code saves the code and one by QR saves the secret.
  auto copy = SecretBytes::copyOf((tag & 1) ? it->second.code.view() : it->second.secret.view());
  d_->dropPairingLocked(id);
  return copy;
}

// --- The initiator -----------------------------------------------------------------------------

Result<Hub::Impl::PairTarget> Hub::Impl::resolvePairTarget(const std::string& devID) {
  PairTarget t;
  bool found;
  {
    std::lock_guard l(mu);
    t.node = node;
    auto it = peers.find(devID);
    found = it != peers.end();
    if (found) t.peer = it->second;
  }
  if (!t.node) return std::unexpected(Error("p2p: the hub is not running"));
  if (!found)
    return std::unexpected(Error(
        "the device is not visible nearby: open the transfer screen on it and check the network"));
  if (t.peer.StreamAddr.empty())
    return std::unexpected(
        Error(util::sprintf("p2p: peer %s does not announce file reception (old version?)",
                            util::quote(t.peer.Name).c_str())));
  return t;
}

// The callback is copied under the lock but runs on a worker without it, so a listener may call
// back into the hub.
void Hub::Impl::paired(const std::string& devID, const std::string& name, bool initiator) {
  PairedFn cb;
  {
    std::lock_guard l(mu);
    cb = cbPaired;
  }
  if (cb) asyncCall([cb, devID, name, initiator] { cb(devID, name, initiator); });
}

// Works in a fixed order: local checks, dialling, the exchange, then saving. A failure in the
// checks comes before any contact, so the invite on the other device is still good.
Result<SavedDeviceView> Hub::PairWithSecret(const util::Context& ctx, const std::string& devID,
                                            const std::string& name, SecretBytes secret) {
  auto reg = Saved();
  if (!reg) return std::unexpected(Error(errUnavailable));
  if (secret.size() < pairMinSecret)
    return std::unexpected(Error("p2p: the pairing secret is too short"));
  auto raw = DecodeDeviceID(devID);
  if (!raw) return std::unexpected(raw.error());
  // The peer table and the registry key devices by lower-case hex; a QR text may carry upper case.
  const std::string id = util::hexEncode(*raw);

  // The responder stores this device before it accepts, so everything that would stop this side
  // from storing the responder is checked before dialling: otherwise the two sides would end up
  // with different secrets and the invite would be gone.
  if (reg->Closed()) return std::unexpected(Error(errUnavailable));
  if (reg->Broken())
    return std::unexpected(
        Error("p2p: the saved devices cannot be read: reset them before pairing"));
  if (reg->DecisionFor(id).exists) return std::unexpected(Error(errAlreadySavedHere));

  auto target = d_->resolvePairTarget(id);
  if (!target) return std::unexpected(target.error());
  if ((target->peer.Caps & transport::CapPairOnly) == 0)
    return std::unexpected(
        Error("the other device does not support pairing by QR: update the app on it"));

  // One time limit covers both the dial and the exchange. The guard below cancels the context on
  // every return.
  const util::Context bounded = ctx.withTimeout(pairDialTimeout);
  struct Release {
    const util::Context& c;
    ~Release() { c.cancel(); }
  } release{bounded};

  OutCred cred;
  // The credential gets its own copy because the secret is needed again when the peer is saved.
  cred.secret = SecretBytes::copyOf(secret.view());
  cred.cls = transport::TrustPairingPending;
  cred.dev = *raw;
  cred.name = name;
  // The transport has its own context type, so the stop signal and deadline are carried over by
  // hand.
  transport::Context tctx{bounded.stopToken()};
  if (auto dl = bounded.deadline()) tctx.deadline = *dl;
  auto s = dialStream(tctx, *target->node, target->peer, &cred);
  if (!s) return std::unexpected(s.error());
  struct Close {
    transport::SessionPtr s;
    ~Close() { s->Close(); }
  } close{*s};

  transport::Peer self;
  self.ID = SelfID();
  self.Name = SelfName();
  if (auto r = transfer::PairStream(bounded, **s, self); !r) return std::unexpected(r.error());

  // Prefers the name the peer announces, then the caller's name, then the hex id, so the saved
  // label is not empty.
  std::string label = target->peer.Name;
  if (label.empty()) label = name;
  if (label.empty()) label = id;
  SavedDevice dev;
  dev.PeerID = id;
  dev.Name = label;
  dev.Secret = util::toBytes(secret.view());
  dev.Verified = true;
  // The responder has already stored this device; a failure here (a full disk) leaves the two
  // sides apart, and the user removes the device on the other side to pair again.
  if (auto r = reg->AddPaired(std::move(dev)); !r) {
    // The earlier check can be overtaken by another pairing that saves the same device during the
    // exchange.
    if (isAlreadySaved(r.error())) return std::unexpected(Error(errAlreadySavedHere));
    return std::unexpected(r.error());
  }
  d_->savedChanged();
  d_->paired(id, label, true);
  // Returns the registry's own view when the list has it. The short view below covers a device
  // that is no longer listed, such as one removed in the meantime.
  for (auto& v : reg->List())
    if (v.PeerID == id) return v;
  SavedDeviceView v;
  v.PeerID = id;
  v.Name = label;
  v.Verified = true;
  return v;
}

// --- The responder -----------------------------------------------------------------------------

Status Hub::Impl::approvePairing(transport::Session& s, const transport::Peer& sender) {
  // Must come before the tag is used: only a pending pairing's tag leads to an invite, and tags of
  // other trust classes could match one by chance.
  if (s.TrustClass() != transport::TrustPairingPending)
    return std::unexpected(Error("the pairing code is not valid for this device"));
  auto h = keep();
  if (!h) return std::unexpected(Error("p2p: the hub is not running"));
  // The invite is used up here, whatever follows: a retry needs a new one.
  auto value = h->takePairing(s.TrustTag());
  if (!value) return std::unexpected(Error("the pairing code is no longer valid: show a new one"));
  // The device is saved under the id proven by the session, not the one in the sender's message,
  // which supplies only the name.
  auto proven = s.PeerDeviceID();
  if (!proven) return std::unexpected(Error("the pairing device did not prove its identity"));
  const std::string id = util::hexEncode(*proven);
  std::shared_ptr<SavedRegistry> reg;
  {
    std::lock_guard l(mu);
    reg = saved;
  }
  // Refusing here makes the other side's exchange fail, so it saves nothing either.
  if (reg && reg->DecisionFor(id).exists) return std::unexpected(Error(errAlreadySavedThere));
  const std::string name = pairedName(sender.Name, id);

  if (!reg) return std::unexpected(Error(errUnavailable));
  SavedDevice dev;
  dev.PeerID = id;
  dev.Name = name;
  dev.Secret = util::toBytes(value->view());
  dev.Verified = true;
  if (auto r = reg->AddPaired(std::move(dev)); !r) {
    if (isAlreadySaved(r.error())) return std::unexpected(Error(errAlreadySavedThere));
    return std::unexpected(r.error());
  }
  savedChanged();
  paired(id, name, false);
  return {};
}

void Hub::handlePairSession(const util::Context& run, transport::Session& s, ByteView body) {
  auto r = transfer::ReceivePair(
      s, body, [&](const transport::Peer& sender) { return d_->approvePairing(s, sender); });
  // A rejection is an ordinary outcome, and errors while the run is stopping are expected, so
  // neither is reported.
  if (!r && !r.error().is(transfer::ErrRejected()) && !run.done())
    d_->emitErr(Error::wrap("p2p: pairing", r.error()));
}

// --- The saved-device facade -------------------------------------------------------------------

Result<std::vector<SavedDeviceView>> Hub::SavedDevicesChecked() const {
  auto reg = Saved();
  // Having no registry counts as having no devices, not as an error.
  if (!reg) return std::vector<SavedDeviceView>{};
  return reg->ListChecked();
}

std::vector<SavedDeviceView> Hub::SavedDevices() const {
  auto l = SavedDevicesChecked();
  // A failed read looks like an empty list here. Callers that must tell the two apart use
  // SavedDevicesChecked.
  return l ? std::move(*l) : std::vector<SavedDeviceView>{};
}

bool Hub::SavedBroken() const {
  auto reg = Saved();
  return reg && reg->Broken();
}

Status Hub::SavedRemove(const std::string& devID) {
  auto reg = Saved();
  if (!reg) return std::unexpected(Error(errUnavailable));
  if (auto r = reg->Remove(devID); !r) return r;
  // Reached only after the registry accepted the change, so a failed removal announces nothing.
  d_->savedChanged();
  return {};
}

Status Hub::SavedSetGrant(const std::string& devID, bool on) {
  auto reg = Saved();
  if (!reg) return std::unexpected(Error(errUnavailable));
  if (auto r = reg->SetGrant(devID, on); !r) return r;
  d_->savedChanged();
  return {};
}

Status Hub::SavedExtendGrant(const std::string& devID) {
  return SavedSetGrant(devID, true);
}

void Hub::savedChanged() {
  d_->savedChanged();
}

// --- Grant prompts -----------------------------------------------------------------------------

void Hub::checkGrantPrompts() {
  auto reg = Saved();
  if (!reg) return;
  for (const auto& v : reg->List()) {
    if (!reg->GrantNeedsPrompt(v.PeerID) || !v.GrantExpires) continue;
    GrantPromptFn cb;
    {
      std::lock_guard l(d_->mu);
      auto it = d_->grantPrompted.find(v.PeerID);
      // Prompts are remembered by expiry time, not just by device. A grant ending at 10:00 is
      // prompted once however often this runs; if it is extended to 11:00, the new end can prompt
      // again.
      if (it != d_->grantPrompted.end() && it->second == *v.GrantExpires) continue;
      d_->grantPrompted[v.PeerID] = *v.GrantExpires;
      cb = d_->cbGrantPrompt;
    }
    if (cb)
      d_->asyncCall(
          [cb, id = v.PeerID, name = v.Name, end = *v.GrantExpires] { cb(id, name, end); });
  }
}

// The next round is scheduled only after this one finishes, so rounds of one chain do not overlap.
// The chain ends when the run is done or the hub is gone.
void Hub::Impl::runGrantPrompt(util::Context run) {
  auto h = keep();
  if (!h || run.done()) return;
  guarded("grant prompt", [&] { h->checkGrantPrompts(); });
  scheduleGrantPrompt(run);
}

void Hub::Impl::scheduleGrantPrompt(util::Context run) {
  // The timer holds the hub weakly, so a waiting round does not keep it alive.
  std::weak_ptr<Hub> w = self;
  (void)clock->After(std::chrono::minutes(1), [w, run] {
    auto h = w.lock();
    if (!h || run.done()) return;
    // The check moves to a worker, so the timer's callback does not wait for the registry.
    h->d_->asyncCall([h, run] { h->d_->runGrantPrompt(run); });
  });
}

}  // namespace velmora::peers
