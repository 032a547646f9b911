// The hub's life cycle, callbacks, peer table, credentials and guest PIN mode.
#include <algorithm>

#include "core/primitives.hpp"
#include "peers/internal.hpp"
#include "util/codec.hpp"
#include "util/net.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {

// The body reads cfg because c has already been moved from. Without a clock in the configuration,
// the system scheduler drives the peer expiry tick and the guest PIN timer.
Hub::Impl::Impl(HubConfig c) : cfg(std::move(c)) {
  clock = cfg.clock ? cfg.clock : SystemScheduler();
  vaultID = cfg.vaultID;
}

Hub::Hub(HubConfig cfg) : d_(std::make_unique<Impl>(std::move(cfg))) {}

Hub::~Hub() {
  std::lock_guard l(d_->mu);
  if (d_->guestTimer) d_->guestTimer->Stop();
}

// self can only be set once the shared_ptr exists. The node callbacks and timers take their weak
// pointers from it, so a hub built straight through the constructor would leave them nothing to
// lock.
std::shared_ptr<Hub> Hub::Create(HubConfig cfg) {
  auto h = std::make_shared<Hub>(std::move(cfg));
  h->d_->self = h;
  return h;
}

// --- Dispatch ----------------------------------------------------------------------------------

bool Hub::Impl::spawn(std::function<void()> fn) {
  // The thread is detached, so this owner is what keeps the hub alive until the body ends. live
  // goes up before the thread exists; otherwise WaitIdle could see zero between the call and the
  // thread's first step.
  auto hold = keep();
  {
    std::lock_guard l(wmu);
    ++live;
  }
  auto body = [this, hold, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
    }
    // Frees what the task captured before the count drops, so those objects are gone by the time
    // WaitIdle reports idle.
    fn = nullptr;
    // OpenSSL's state of this thread is otherwise freed by exit handlers that may run only after
    // the process (or a test's check for leaks) is done.
    core::releaseThreadCrypto();
    std::lock_guard l(wmu);
    --live;
    wcv.notify_all();
    // `hold` goes last, after the count: it may be the hub's last owner.
  };
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    // The body never ran, so nobody else would lower the count and WaitIdle would run to its
    // limit. The caller learns from false that fn was not executed.
    std::lock_guard l(wmu);
    --live;
    wcv.notify_all();
    return false;
  }
}

void Hub::Impl::syncCall(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
  }
}

// spawn swallows exceptions silently. Long-running loops are wrapped in this so that their failure
// reaches the error listener with the name of the loop.
void Hub::Impl::guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    emitErr(Error(util::sprintf("p2p: panic in %s: %s", what, e.what())));
  } catch (...) {
    emitErr(Error(util::sprintf("p2p: panic in %s: %s", what, "unknown fault")));
  }
}

// The listener is copied under mu and called after its release, so it may call hub methods that
// take mu. Other notifications here follow the same pattern.
void Hub::Impl::emitErr(const Error& e) {
  ErrFn cb;
  {
    std::lock_guard l(mu);
    cb = cbErr;
  }
  if (cb) asyncCall([cb, e] { cb(e); });
}

void Hub::Impl::logError(std::string_view kind, const Error& e) const {
  if (cfg.logError) cfg.logError(kind, e);
}

// Call this without mu held. The shared_ptr copy keeps the registry alive if SetSaved swaps it
// meanwhile, and the list is not built when nobody listens. With no registry the listener gets an
// empty list.
void Hub::Impl::savedChanged() {
  SavedChangedFn cb;
  std::shared_ptr<SavedRegistry> reg;
  {
    std::lock_guard l(mu);
    cb = cbSavedChanged;
    reg = saved;
  }
  if (!cb) return;
  auto list = reg ? reg->List() : std::vector<SavedDeviceView>{};
  asyncCall([cb, list = std::move(list)] { cb(list); });
}

// Returns false if tasks are still live at the limit. The threads of a run count too, and one of
// them waits for the run's end, so a running hub does not become idle before Stop or a cancelled
// context.
bool Hub::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock l(d_->wmu);
  return d_->wcv.wait_for(l, limit, [&] { return d_->live == 0; });
}

// --- Callback setters and accessors ------------------------------------------------------------

#define VELMORA_SETTER(Name, field, Type) \
  void Hub::Name(Type f) {                \
    std::lock_guard l(d_->mu);            \
    d_->field = std::move(f);             \
  }
// A newly set listener applies from the next event on. A notification already handed off keeps the
// copy it was given.
VELMORA_SETTER(OnPeers, cbPeers, PeersFn)
VELMORA_SETTER(OnFileProgress, cbProgress, ProgressFn)
VELMORA_SETTER(OnFileReceived, cbReceived, ReceivedFn)
VELMORA_SETTER(OnIncoming, cbIncoming, IncomingFn)
VELMORA_SETTER(OnTransferDone, cbTransferDone, DoneFn)
VELMORA_SETTER(OnReceiveFailed, cbReceiveFailed, DoneFn)
VELMORA_SETTER(OnClip, cbClip, ClipFn)
VELMORA_SETTER(OnError, cbErr, ErrFn)
VELMORA_SETTER(OnGuest, cbGuest, GuestFn)
VELMORA_SETTER(OnGrantPrompt, cbGrantPrompt, GrantPromptFn)
VELMORA_SETTER(OnSavedChanged, cbSavedChanged, SavedChangedFn)
VELMORA_SETTER(OnPaired, cbPaired, PairedFn)
#undef VELMORA_SETTER

bool Hub::Running() const {
  std::lock_guard l(d_->mu);
  return d_->running;
}
std::string Hub::SelfID() const {
  std::lock_guard l(d_->mu);
  return d_->selfID;
}
std::string Hub::SelfName() const {
  std::lock_guard l(d_->mu);
  return d_->selfName;
}
void Hub::SetSelfName(std::string name) {
  std::lock_guard l(d_->mu);
  d_->selfName = std::move(name);
}
ID16 Hub::SelfVaultID() const {
  std::lock_guard l(d_->mu);
  return d_->vaultID;
}
void Hub::SetSaved(std::shared_ptr<SavedRegistry> reg) {
  std::lock_guard l(d_->mu);
  d_->saved = std::move(reg);
}
std::shared_ptr<SavedRegistry> Hub::Saved() const {
  std::lock_guard l(d_->mu);
  return d_->saved;
}

// Gives 0 when no node is up or its address holds no numeric port. The node is copied out so that
// mu is not held while it is asked.
int Hub::Port() const {
  std::shared_ptr<transport::Node> node;
  {
    std::lock_guard l(d_->mu);
    node = d_->node;
  }
  if (!node) return 0;
  auto hp = util::splitHostPort(node->Addr());
  if (!hp) return 0;
  int port = 0;
  for (char c : hp->second) {
    // The size test comes before the next digit is added, so the largest possible result is 65535
    // * 10 + 9 = 655359 and the int cannot overflow, however long the text is.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return hp->second.empty() ? 0 : port;
}

std::string Hub::StreamAddr() const {
  std::shared_ptr<transport::Node> node;
  {
    std::lock_guard l(d_->mu);
    node = d_->node;
  }
  return node ? node->StreamAddr() : "";
}

void Hub::SetAutoAccept(bool on) {
  std::lock_guard l(d_->mu);
  d_->autoAccept = on;
}

// --- Start and stop ----------------------------------------------------------------------------

Status Hub::Start(const util::Context& ctx) {
  // The steps up to the second lock run without mu, so a Stop may come in between. The remembered
  // count reveals it later, even if running was false all along.
  std::uint64_t stopsBefore;
  {
    std::lock_guard l(d_->mu);
    if (d_->running) return {};
    stopsBefore = d_->stopGen;
  }
  auto ident = DeviceID(d_->cfg.vaultDir, d_->cfg.hostName);
  if (!ident) return std::unexpected(Error::wrap("p2p: deviceID", ident.error()));
  auto pin = d_->cfg.getPIN ? d_->cfg.getPIN()
                            : Result<SecretBytes>(std::unexpected(Error("p2p: no PIN source")));
  if (!pin) return std::unexpected(Error::wrap("p2p: getPIN", pin.error()));
  const std::string form = d_->cfg.deviceForm ? d_->cfg.deviceForm() : "";
  // Part files a crash left behind would otherwise stay hidden in the folder for good.
  if (d_->cfg.saveDir)
    if (auto dir = d_->cfg.saveDir(); dir) (void)RemoveStaleParts(*dir);

  transport::NodeConfig nc;
  // No port is fixed here; Port() reads the one in use from the node's address.
  nc.Port = 0;
  nc.Interval = hubDiscoverInterval;
  nc.Timeout = hubChannelTimeout;
  nc.PIN = util::toBytes(pin->view());
  nc.Self.ID = ident->ID;
  nc.Self.Name = ident->Name;
  // The hub owns the node, so a strong pointer in this callback would form a cycle and neither
  // would be freed. Asking SelfName() on each call lets SetSelfName take effect without a restart.
  nc.AnnounceName = [w = std::weak_ptr<Hub>(d_->self), fallback = ident->Name] {
    auto h = w.lock();
    return h ? h->SelfName() : fallback;
  };
  nc.Self.Form = form;
  nc.Self.OS = "linux";
  nc.Self.VaultID = d_->vaultID;
  std::weak_ptr<Hub> w = d_->self;
  // The set is built anew on each call, so a guest PIN started or expired during the run is taken
  // into account without touching the node.
  nc.PINs = [w] {
    auto h = w.lock();
    return h ? h->pinSet() : transport::PINSet{};
  };
  nc.PinForEntry = [w](const transport::Peer& p) -> Result<transport::PINEntry> {
    auto h = w.lock();
    if (!h) return std::unexpected(Error("p2p: pair PIN unavailable"));
    return h->pinForEntry(p);
  };
  nc.OnAuthFail = [w](const std::string& src) {
    if (auto h = w.lock()) h->onGuestAuthFail(src);
  };
  // Once the hub is gone, handshakes are refused.
  nc.AllowHandshake = [w](const std::string& src) {
    auto h = w.lock();
    return h && h->AllowHandshake(src);
  };
  // Runs after the fields above are filled in and before the node is made, so it can override any
  // of them.
  if (d_->cfg.tuneNode) d_->cfg.tuneNode(nc);
  auto made = transport::NewNode(nc);
  // Wiped before the result is checked, so that this copy of the PIN also goes when creating the
  // node failed.
  util::wipeAndClear(nc.PIN);
  if (!made) return std::unexpected(Error::wrap("p2p: node", made.error()));
  std::shared_ptr<transport::Node> node(std::move(*made));

  const util::Context run = ctx.withCancel();
  std::uint64_t gen;
  {
    std::unique_lock l(d_->mu);
    // A start that finished second, or one that a stop overtook (the vault was locked while the
    // node came up), must not leave a node holding the own-pair PIN behind.
    if (d_->running || d_->stopGen != stopsBefore) {
      // mu is released before the node closes, because the node's callbacks into the hub take mu
      // themselves.
      l.unlock();
      run.cancel();
      (void)node->Close();
      return {};  // pin wipes itself
    }
    d_->node = node;
    d_->runCtx = run;
    d_->selfID = ident->ID;
    d_->selfName = ident->Name;
    d_->pairPIN = std::move(*pin);
    d_->running = true;
    gen = ++d_->runGen;
    // A run begins with guest mode off, even if GuestStart was called before it.
    d_->guestClearLocked();
  }

  // Clears running when the context ends without a Stop. The generation check protects a newer
  // run: if run 1's watcher wakes after run 2 has started, it finds runGen 2 instead of 1 and
  // changes nothing.
  d_->spawn([this, run, gen] {
    run.wait();
    std::lock_guard l(d_->mu);
    if (d_->runGen == gen) d_->running = false;
  });
  d_->spawn([this, run, gen] { d_->guarded("discovery", [&] { d_->runDiscovery(run, gen); }); });
  d_->spawn([this, run] { d_->guarded("router", [&] { d_->runRouter(run); }); });
  d_->spawn([this, run] { d_->guarded("stream acceptor", [&] { d_->runStreamAcceptor(run); }); });
  d_->spawn([this, run] { d_->runGrantPrompt(run); });
  return {};
}

// Everything belonging to the run is moved into locals under mu; cancelling, closing and wiping
// follow without it. A second Stop finds nothing left to cancel or close.
void Hub::Stop() {
  std::optional<util::Context> run;
  std::shared_ptr<transport::Node> node;
  SecretBytes pin;
  std::vector<std::shared_ptr<SecretBytes>> typed;
  std::shared_ptr<SavedRegistry> reg;
  bool guestWasOn;
  GuestState state;
  GuestFn cb;
  {
    std::lock_guard l(d_->mu);
    // Counted even when the hub is not running, because that is how a Start still in progress
    // learns it was overtaken.
    ++d_->stopGen;
    run = std::move(d_->runCtx);
    // A moved-from optional still counts as holding a value, so without the reset a later Stop
    // would cancel an emptied context.
    d_->runCtx.reset();
    node = std::move(d_->node);
    d_->running = false;
    pin = std::move(d_->pairPIN);
    guestWasOn = d_->guestClearLocked();
    // A dial in flight may share these secrets. Its own drop call will find the table empty and do
    // nothing, so the wiping falls to Stop, after the node is closed.
    for (auto& [_, v] : d_->outPINs) typed.push_back(v);
    d_->outPINs.clear();
    for (auto& [_, v] : d_->outSaved) typed.push_back(v.secret);
    d_->outSaved.clear();
    d_->savedTags.clear();
    d_->savedTagOf.clear();
    d_->grantPrompted.clear();
    d_->pairingStopLocked();
    reg = d_->saved;
    d_->peers.clear();
    d_->peerSeen.clear();
    // Taken after guest mode was cleared, so the listener is told the inactive state.
    state = d_->guestStateLocked();
    cb = d_->cbGuest;
  }
  if (guestWasOn && cb) d_->asyncCall([cb, state] { cb(state); });
  if (run) run->cancel();
  if (node) (void)node->Close();
  pin.clear();
  for (auto& s : typed)
    if (s) s->clear();
  if (reg) reg->WipeAll();
}

// --- Peer table --------------------------------------------------------------------------------

namespace {
std::string hostOf(const std::string& addr) {
  auto hp = util::splitHostPort(addr);
  // Text that does not split into host and port is used whole, so a bare host still matches
  // itself.
  return hp ? hp->first : addr;
}
}  // namespace

void Hub::Impl::runDiscovery(util::Context run, std::uint64_t gen) {
  std::shared_ptr<transport::Node> n;
  {
    std::lock_guard l(mu);
    n = node;
  }
  // A Stop that came before this thread got going has already taken the node; that is no error.
  if (!n) return;
  auto q = n->Discover(transport::Context{run.stopToken()});
  if (!q) {
    emitErr(Error::wrap("p2p: discover", q.error()));
    return;
  }
  scheduleExpiry(run, gen);
  auto h = keep();
  // Ends when the run is cancelled or the queue yields nothing more. Announcements over their
  // host's budget are dropped before they reach the peer table.
  while (auto p = q->recv(run.stopToken()))
    if (announceAllowed(hostOf(p->Addr))) h->upsertPeer(*p);
}

// The expiry tick: every 2 s of the hub's clock while this run lasts.
void Hub::Impl::scheduleExpiry(util::Context run, std::uint64_t gen) {
  // A pending tick must not keep the hub alive. Each tick schedules the next one itself, so the
  // chain ends at the first tick that finds the hub gone or the run done.
  std::weak_ptr<Hub> w = self;
  (void)clock->After(hubDiscoverInterval, [w, run, gen] {
    auto h = w.lock();
    if (!h || run.done()) return;
    h->expirePeers();
    h->d_->scheduleExpiry(run, gen);
  });
}

// Merges bursts of changes: one thread at a time delivers lists, and other callers just leave the
// dirty mark. Three changes during the gap lead to a single further list.
void Hub::Impl::peersChanged() {
  {
    std::lock_guard l(noticeMu);
    peersDirty = true;
    if (peersNotifying) return;
    peersNotifying = true;
  }
  if (!spawn([this] { tellPeers(); })) {
    std::lock_guard l(noticeMu);
    peersNotifying = false;  // the next change tries again
  }
}

void Hub::Impl::tellPeers() {
  for (;;) {
    {
      std::lock_guard l(noticeMu);
      // Testing the mark and giving up the role happen under one lock. A change therefore either
      // is seen here or finds peersNotifying false and starts a new thread.
      if (!peersDirty) {
        peersNotifying = false;
        return;
      }
      // Cleared before the table is read, so a change that arrives during the copy sets it again
      // and gets another round.
      peersDirty = false;
    }
    std::vector<transport::Peer> list;
    PeersFn cb;
    {
      std::lock_guard l(mu);
      list.reserve(peers.size());
      for (const auto& [_, v] : peers) list.push_back(v);
      cb = cbPeers;
    }
    if (cb) {
      try {
        // Called on this thread rather than handed off, so lists reach the listener one after
        // another and in order.
        cb(list);
      } catch (...) {
        // A faulty listener misses this list, not the ones after it.
      }
    }
    // Changes meanwhile wait for the gap and go out together.
    std::unique_lock l(noticeMu);
    // The predicate stays false, so an early wake-up does not shorten the gap.
    noticeCv.wait_for(l, peersNoticeGap, [] { return false; });
  }
}

// A token bucket per host: one announcement costs one token, and tokens return with time up to the
// burst size. A host at 0.4 tokens is refused until 0.6 more have accrued.
bool Hub::Impl::announceAllowed(const std::string& host) {
  const auto t = transport::Clock::now();
  auto refill = [&](AnnounceBudget& b) {
    const double secs = std::chrono::duration<double>(t - b.last).count();
    b.tokens = std::min<double>(announceBurst, b.tokens + secs * announcesPerSecond);
    // Moves the mark forward so that the same elapsed time is not credited twice.
    b.last = t;
  };
  std::lock_guard l(announceMu);
  auto it = announceBudgets.find(host);
  if (it == announceBudgets.end()) {
    if (announceBudgets.size() >= maxAnnounceSources) {
      // An address whose budget has filled up again is no different from a new one.
      for (auto b = announceBudgets.begin(); b != announceBudgets.end();) {
        refill(b->second);
        b = b->second.tokens >= announceBurst ? announceBudgets.erase(b) : std::next(b);
      }
      // If the sweep freed nothing, a new host is turned away while hosts already in the table
      // keep their budgets. This bounds the memory that many different addresses can take.
      if (announceBudgets.size() >= maxAnnounceSources) return false;
    }
    it = announceBudgets.emplace(host, AnnounceBudget{announceBurst, t}).first;
  }
  refill(it->second);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

void Hub::upsertPeer(const transport::Peer& p) {
  {
    std::lock_guard l(d_->mu);
    if (auto it = d_->peers.find(p.ID); it != d_->peers.end()) {
      // The assignment below replaces the whole record, so Form is saved first: the value from the
      // first announcement stays while the device is listed.
      const std::string form = it->second.Form;
      it->second = p;
      it->second.Form = form;
    } else {
      if (d_->peers.size() >= maxPeers) {
        // The device silent longest makes room.
        auto oldest =
            std::min_element(d_->peerSeen.begin(), d_->peerSeen.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        if (oldest != d_->peerSeen.end()) {
          // peers and peerSeen must hold the same IDs, so both lose the entry. peers goes first,
          // because the key is read through the iterator that the next line invalidates.
          d_->peers.erase(oldest->first);
          d_->peerSeen.erase(oldest);
        }
      }
      d_->peers.emplace(p.ID, p);
    }
    d_->peerSeen[p.ID] = d_->now();
  }
  d_->peersChanged();
}

void Hub::expirePeers() {
  bool removed = false;
  {
    std::lock_guard l(d_->mu);
    const Time cutoff = d_->now().add(-peerTTL);
    for (auto it = d_->peerSeen.begin(); it != d_->peerSeen.end();) {
      // A device seen exactly at the cutoff goes too. With a TTL of 10 s and the clock at 100, one
      // last seen at 90 is removed and one seen at 91 stays.
      if (!(it->second > cutoff)) {
        d_->peers.erase(it->first);
        it = d_->peerSeen.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) d_->peersChanged();
}

std::vector<transport::Peer> Hub::Peers() const {
  std::lock_guard l(d_->mu);
  std::vector<transport::Peer> out;
  for (const auto& [_, v] : d_->peers) out.push_back(v);
  return out;
}

// Looks for the ID first, then for the same host with the port ignored, and otherwise returns the
// argument unchanged. If several devices share a host, the first in table order wins.
transport::Peer Hub::resolvePeer(const transport::Peer& p) const {
  std::lock_guard l(d_->mu);
  if (!p.ID.empty())
    if (auto it = d_->peers.find(p.ID); it != d_->peers.end()) return it->second;
  const std::string host = hostOf(p.Addr);
  if (host.empty()) return p;
  for (const auto& [_, v] : d_->peers)
    if (hostOf(v.Addr) == host) return v;
  return p;
}

// --- Credentials -------------------------------------------------------------------------------

transport::PINSet Hub::pinSet() {
  // Collected under one lock so that the set is consistent. The own-pair PIN is left out when
  // empty, and the guest PIN once it has expired.
  transport::PINSet set;
  std::lock_guard l(d_->mu);
  if (!d_->pairPIN.empty()) set.Pair = util::toBytes(d_->pairPIN.view());
  if (d_->guestAliveLocked()) set.Guests.push_back(util::toBytes(d_->guestPIN.view()));
  set.Saved = d_->savedPinSecretsLocked();
  set.Pairing = d_->pairingPinSecretsLocked(d_->now());
  return set;
}

std::vector<transport::TrustSecret> Hub::Impl::savedPinSecretsLocked() {
  std::vector<transport::TrustSecret> out;
  if (!saved) return out;
  // Each saved device keeps one tag while it stays in the registry, and the two maps mirror each
  // other. Counting from 0, A gets 1 and B gets 2; if A is removed and later returns, it gets 3,
  // so an old tag cannot point to the wrong device.
  auto cands = saved->CandidatesChecked();
  std::map<std::string, bool> liveIDs;
  if (cands) {
    for (auto& c : *cands) {
      liveIDs[c.PeerID] = true;
      auto it = savedTagOf.find(c.PeerID);
      std::uint64_t tag;
      if (it == savedTagOf.end()) {
        tag = ++savedTagNext;
        savedTagOf[c.PeerID] = tag;
        savedTags[tag] = c.PeerID;
      } else {
        tag = it->second;
      }
      out.push_back({util::toBytes(c.Secret.view()), tag});
    }
  }
  // Drops the tags of devices no longer among the candidates. If the candidates could not be read,
  // liveIDs is empty, so all tags go and no secret is offered.
  for (auto it = savedTagOf.begin(); it != savedTagOf.end();) {
    if (!liveIDs.count(it->first)) {
      savedTags.erase(it->second);
      it = savedTagOf.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<std::string> Hub::savedPeerFor(std::uint64_t tag) const {
  std::lock_guard l(d_->mu);
  auto it = d_->savedTags.find(tag);
  if (it == d_->savedTags.end()) return std::nullopt;
  return it->second;
}

// The order decides which secret is used: a saved credential parked for this device, then a typed
// PIN, then the own-pair PIN, which is given only for a peer of the same vault.
Result<transport::PINEntry> Hub::pinForEntry(const transport::Peer& p) {
  std::lock_guard l(d_->mu);
  transport::PINEntry e;
  if (auto it = d_->outSaved.find(p.ID);
      it != d_->outSaved.end() && it->second.secret && !it->second.secret->empty()) {
    e.Secret = util::toBytes(it->second.secret->view());
    e.Class = it->second.cls;
    e.ExpectDev = it->second.dev;
    return e;
  }
  if (auto it = d_->outPINs.find(p.ID);
      it != d_->outPINs.end() && it->second && !it->second->empty()) {
    e.Secret = util::toBytes(it->second->view());
    e.Class = transport::TrustGuest;
    return e;
  }
  if (d_->pairPIN.empty()) return std::unexpected(Error("p2p: pair PIN unavailable"));
  const ID16 zero{};
  // An all-zero vault ID counts as no vault, so two devices that both carry it are not taken for
  // members of the same one.
  if (d_->vaultID == zero || p.VaultID != d_->vaultID)
    return std::unexpected(Error("p2p: this device needs a PIN: it is not part of your vault"));
  e.Secret = util::toBytes(d_->pairPIN.view());
  e.Class = transport::TrustOwnPair;
  return e;
}

std::shared_ptr<SecretBytes> Hub::putOutPIN(const std::string& dev, ByteView pin) {
  auto copy = std::make_shared<SecretBytes>(SecretBytes::copyOf(pin));
  std::lock_guard l(d_->mu);
  // The PIN being replaced is wiped now, since its dial will no longer find it in the table.
  if (auto it = d_->outPINs.find(dev); it != d_->outPINs.end() && it->second) it->second->clear();
  d_->outPINs[dev] = copy;
  return copy;
}

void Hub::dropOutPIN(const std::string& dev, const std::shared_ptr<SecretBytes>& stored) {
  if (!stored) return;
  std::lock_guard l(d_->mu);
  // Compares pointers, not contents: if a second dial to the same device has replaced the entry,
  // the first one finishing must not remove it.
  if (auto it = d_->outPINs.find(dev); it != d_->outPINs.end() && it->second == stored) {
    stored->clear();
    d_->outPINs.erase(it);
  }
}

std::shared_ptr<SecretBytes> Hub::putOutSaved(const std::string& dev, const OutCred& c) {
  auto copy = std::make_shared<SecretBytes>(SecretBytes::copyOf(c.secret.view()));
  std::lock_guard l(d_->mu);
  // As with typed PINs, the secret being replaced is wiped, and the returned pointer is what
  // dropOutSaved needs to recognise its own entry.
  if (auto it = d_->outSaved.find(dev); it != d_->outSaved.end() && it->second.secret)
    it->second.secret->clear();
  d_->outSaved[dev] = OutSavedEntry{copy, c.cls, c.dev, c.name};
  return copy;
}

void Hub::dropOutSaved(const std::string& dev, const std::shared_ptr<SecretBytes>& stored) {
  if (!stored) return;
  std::lock_guard l(d_->mu);
  if (auto it = d_->outSaved.find(dev); it != d_->outSaved.end() && it->second.secret == stored) {
    stored->clear();
    d_->outSaved.erase(it);
  }
}

// DialStream takes no credential, so it is parked in a table where pinForEntry finds it by device
// ID, and removed as soon as the dial returns, whether or not it succeeded. mu must be free during
// the dial because pinForEntry locks it.
Result<transport::SessionPtr> Hub::dialStream(const transport::Context& ctx, transport::Node& node,
                                              const transport::Peer& peer, const OutCred* cred) {
  if (!cred || cred->secret.empty()) return node.DialStream(ctx, peer);
  const bool guest = cred->cls == transport::TrustGuest;
  auto stored = guest ? putOutPIN(peer.ID, cred->secret.view()) : putOutSaved(peer.ID, *cred);
  auto s = node.DialStream(ctx, peer);
  if (guest)
    dropOutPIN(peer.ID, stored);
  else
    dropOutSaved(peer.ID, stored);
  return s;
}

void Hub::Impl::recordCredSuccess(const std::string& devID, const OutCred& cred) {
  std::shared_ptr<SavedRegistry> reg;
  {
    std::lock_guard l(mu);
    reg = saved;
  }
  // Only saved devices have a use to record. mu is already released here, as savedChanged takes it
  // again.
  if (!reg || cred.cls != transport::TrustSavedDevice) return;
  if (auto r = reg->RecordUse(devID); !r)
    logError("saved devices", r.error());
  else
    savedChanged();
}

// --- Guest PIN mode ----------------------------------------------------------------------------

bool Hub::Impl::guestAliveLocked() const {
  // Compares the time itself instead of relying on the timer, so the PIN stops counting at the
  // expiry instant even if the timer fires late.
  return guestActive && !guestPIN.empty() && guestExpires && now() < *guestExpires;
}

GuestState Hub::Impl::guestStateLocked() {
  if (!guestAliveLocked()) return {};
  // Ended lockouts are removed first, so that BlockedSources counts only sources still blocked.
  purgeGuestLocked();
  GuestState s;
  s.Active = true;
  s.PIN = std::string(util::asChars(guestPIN.view()));
  s.ExpiresAt = guestExpires;
  s.BlockedSources = static_cast<int>(guestLocked.size());
  return s;
}

// The result says whether there was anything to clear, which callers use to decide on a notice.
// Failure records and lockouts are left alone, so a new PIN does not release a blocked source.
bool Hub::Impl::guestClearLocked() {
  if (guestTimer) guestTimer->Stop();
  guestTimer.reset();
  const bool changed = guestActive || !guestPIN.empty();
  guestActive = false;
  guestPIN.clear();
  guestExpires.reset();
  return changed;
}

void Hub::Impl::purgeGuestLocked() {
  const Time t = now();
  std::erase_if(guestLocked, [&](const auto& kv) { return !(kv.second > t); });
  // A record whose window has run out can never count again: drop it, so that sources that fail
  // once and go away do not pile up.
  std::erase_if(guestFailBySource, [&](const auto& kv) {
    return kv.second.Start && t.sub(*kv.second.Start) > guestFailWindow;
  });
}

// Returns true while the source is blocked. Failures count within a window that starts at the
// first one: if the limit were 5, the fifth failure inside it starts the lockout, while one after
// the window has passed counts as the first again.
bool Hub::Impl::recordGuestFailLocked(const std::string& source) {
  if (source.empty()) return false;
  const Time t = now();
  if (auto it = guestLocked.find(source); it != guestLocked.end()) {
    // Failing again during a lockout does not extend it.
    if (t < it->second) return true;
    guestLocked.erase(it);
  }
  purgeGuestLocked();
  GuestFails rec;
  if (auto it = guestFailBySource.find(source); it != guestFailBySource.end()) rec = it->second;
  if (rec.Start && t.sub(*rec.Start) > guestFailWindow) rec = {};
  if (!rec.Start) rec.Start = t;
  ++rec.Count;
  if (rec.Count >= guestMaxAttempts) {
    // The count goes when the lockout starts, so afterwards the source begins again from zero.
    guestFailBySource.erase(source);
    guestLocked[source] = t.add(guestLockout);
    return true;
  }
  guestFailBySource[source] = rec;
  return false;
}

void Hub::onGuestAuthFail(const std::string& source) {
  GuestState state;
  GuestFn cb;
  bool blocked;
  {
    std::lock_guard l(d_->mu);
    blocked = d_->recordGuestFailLocked(source);
    state = d_->guestStateLocked();
    cb = d_->cbGuest;
  }
  if (blocked && cb) d_->asyncCall([cb, state] { cb(state); });
}

// Only the source is looked at, so a lockout also holds when no guest PIN is active. Purging first
// lets a source back in as soon as its time is up.
bool Hub::AllowHandshake(const std::string& source) {
  std::lock_guard l(d_->mu);
  d_->purgeGuestLocked();
  return !d_->guestLocked.count(source);
}

std::size_t Hub::guestFailRecords() const {
  std::lock_guard l(d_->mu);
  return d_->guestFailBySource.size();
}

Result<GuestState> Hub::GuestStart() {
  // Generated before the old PIN is cleared, so a failure here leaves a running guest mode as it
  // was.
  auto pin = NewGuestPIN();
  if (!pin) return std::unexpected(Error::wrap("p2p: guest: PIN generation", pin.error()));
  GuestState state;
  GuestFn cb;
  {
    std::lock_guard l(d_->mu);
    d_->guestClearLocked();
    // Stopping a timer may come too late if it has already fired and waits for mu. Its callback
    // then carries generation 1 while guestGen is 2, and expireGuest leaves the new PIN alone.
    const std::uint64_t gen = ++d_->guestGen;
    d_->guestPIN = std::move(*pin);
    d_->guestActive = true;
    d_->guestExpires = d_->now().add(guestTTL);
    std::weak_ptr<Hub> w = d_->self;
    d_->guestTimer = d_->clock->After(guestTTL, [w, gen] {
      if (auto h = w.lock()) h->d_->expireGuest(gen);
    });
    state = d_->guestStateLocked();
    cb = d_->cbGuest;
  }
  if (cb) d_->asyncCall([cb, state] { cb(state); });
  return state;
}

void Hub::GuestStop() {
  GuestState state;
  GuestFn cb;
  {
    std::lock_guard l(d_->mu);
    d_->guestClearLocked();
    state = d_->guestStateLocked();
    cb = d_->cbGuest;
  }
  // Sent even if guest mode was already off, unlike the notice from Stop.
  if (cb) d_->asyncCall([cb, state] { cb(state); });
}

GuestState Hub::Guest() const {
  std::lock_guard l(d_->mu);
  return d_->guestStateLocked();
}

void Hub::Impl::expireGuest(std::uint64_t gen) {
  GuestState state;
  GuestFn cb;
  bool changed;
  {
    std::lock_guard l(mu);
    if (guestGen != gen) return;
    changed = guestClearLocked();
    state = guestStateLocked();
    cb = cbGuest;
  }
  // GuestStop does not raise the generation, so a late timer may get this far after it. Nothing is
  // left to clear then, and changed prevents a second notice.
  if (changed && cb) asyncCall([cb, state] { cb(state); });
}

}  // namespace velmora::peers
