// Nearby devices as the service runs them: the hub of the open vault (started after unlock,
// stopped by lock and reset), its methods for the front end, and the "transport:*" events it
// raises.
#include "desktop/nearby/transport_service.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "desktop/app.hpp"
#include "desktop/events.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/state_file.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

namespace {

using util::Error;
using util::Json;

// Built once and handed out by reference; callers copy it into their own result.
const Error& transferNotRunning() {
  static const Error e("the transfer is not running");
  return e;
}
// `savedReset` moves this file out of the way before it reopens the registry, so the name has to
// be the one the registry uses in the vault's directory.
constexpr std::string_view savedFileName = "saved_devices.dat";

// Takes the App's own pointer, so the callers hold `mu_` while they ask. A null vault and a locked
// one give different errors.
Status unlockedCheck(const std::shared_ptr<core::Vault>& v) {
  if (!v) return std::unexpected(vaultNotInitialized());
  auto mk = v->MasterKey();  // wiped at once: only whether the vault is open matters
  if (!mk) return std::unexpected(friendlyErr(Error(mk.error()), ""));
  return {};
}

// The part common to the progress, received, failed and done events. The 16-byte id becomes 32 hex
// digits, by which the front end can tie the events of one transfer together.
Json transferEvent(const transport::ID16& tid, const transport::Peer& p, const std::string& name) {
  Json j;
  j["transfer_id"] = util::hexEncode(tid);
  j["peer_id"] = p.ID;
  j["peer_name"] = p.Name;
  j["name"] = name;
  return j;
}

}  // namespace

// Has three outcomes: nothing when the variable is unset or empty, an error when it is set but
// malformed, and a value otherwise. A missing key takes its default; a key of the wrong type is an
// error.
Result<std::optional<TestNetwork>> testNetworkFromEnv() {
  const char* raw = std::getenv("VELMORA_TEST_NETWORK");
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  // The `false` turns parse exceptions off; bad text gives a discarded value instead, which the
  // test below catches.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  auto bad = [] {
    return std::unexpected(
        Error("VELMORA_TEST_NETWORK: expected {\"bind\", \"discovery_port\", "
              "\"discovery_bind\", \"targets\"}"));
  };
  if (j.is_discarded() || !j.is_object()) return bad();
  TestNetwork n;
  try {
    // `value` throws when the key is there with another type, so {"bind": 5} ends in the catch and
    // is refused as a whole.
    n.bind = j.value("bind", std::string("127.0.0.1"));
    n.discoveryPort = j.value("discovery_port", 0);
    n.discoveryBind = j.value("discovery_bind", std::vector<std::string>{n.bind});
    n.targets = j.value("targets", std::vector<std::string>{});
    n.handshakeMs = j.value("handshake_ms", 0);
  } catch (const nlohmann::json::exception&) {
    return bad();
  }
  return n;
}

// --- The hub's life --------------------------------------------------------------------------

TransportService::TransportService(App& app, bool onUnlock) : app_(app), onUnlock_(onUnlock) {
  // An unset variable also counts as success here, with nothing inside, hence the second test of
  // `testNet_`. Malformed settings are logged and the service goes on without them. The maximum
  // can raise the ceiling but not lower it: against 10 s, a request for 3000 ms changes nothing
  // and 30000 ms gives 30 s.
  if (auto net = testNetworkFromEnv()) {
    testNet_ = *net;
    // The protocol's 10 s would otherwise cut the longer handshake limit the test asks for.
    if (testNet_ && testNet_->handshakeMs > 0)
      transport::SetHandshakeCeiling(std::max<transport::Duration>(
          std::chrono::milliseconds(testNet_->handshakeMs), transport::HandshakeCeiling()));
  } else
    LogError("transport", net.error());
}

void TransportService::startSoon() {
  // Without this flag unlocking starts nothing, and the hub waits for an explicit `start`.
  if (!onUnlock_) return;
  // The caller holds `mu`, which the start takes: run it on a worker of its own, which the
  // destructor waits for.
  spawn([this] {
    // Nobody waits for this result, so the log is the one place where a failure can be seen.
    if (auto r = start(); !r) LogError("transport", r.error());
  });
}

void TransportService::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists: if the thread counted itself, `waitWorkers` could see 0
    // and return while a worker was about to begin.
    std::lock_guard lk(workersMu_);
    ++workers_;
  }
  // The thread is detached and uses `this`, so the counter is what ties it to the life of the
  // service. `fn` must not throw, since an exception leaving a thread ends the process.
  std::thread([this, fn = std::move(fn)] {
    fn();
    // The notice is given under the lock: the waiter cannot return, and the service cannot go
    // away, until this thread has finished with the condition variable and let go of the mutex.
    std::lock_guard lk(workersMu_);
    --workers_;
    workersCv_.notify_all();
  }).detach();
}

void TransportService::waitWorkers() {
  // Must not be called while holding the App's `mu_`: a worker inside `start` may be waiting for
  // that lock, and neither side would get on.
  std::unique_lock lk(workersMu_);
  workersCv_.wait(lk, [this] { return workers_ == 0; });
}

std::shared_ptr<peers::Hub> TransportService::currentHub() const {
  // The lock covers the copy of the pointer alone. Callers then work on the hub unlocked, and
  // their copy keeps it alive through a `stop` on another thread.
  std::lock_guard lk(app_.mu_);
  return hub_;
}

Result<std::shared_ptr<peers::Hub>> TransportService::hubOrErr() const {
  auto h = currentHub();
  if (!h) return std::unexpected(transferNotRunning());
  return h;
}

void TransportService::stopLocked() {
  // The caller holds `mu_`. A second call finds no hub and does nothing, so stopping twice is
  // harmless.
  if (!hub_) return;
  hub_->Stop();
  hub_.reset();
}

Result<TransportStatusDto> TransportService::start() {
  // Works in two phases: under `mu_` it takes the present hub or builds one, then it starts the
  // hub with the lock released. The PIN source below and `emitStatus` take `mu_` themselves and
  // would block if it were still held.
  std::shared_ptr<peers::Hub> hub;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    hub = hub_;
    if (!hub) {
      // Asked when a hub has to be built; a hub that is already there is started again as it is.
      if (auto ok = unlockedCheck(app_.vault_); !ok) return std::unexpected(ok.error());
      const transport::ID16 vaultID = app_.vault_->VaultID();
      peers::HubConfig cfg;
      cfg.vaultDir = app_.dir_;
      // The PIN follows the App's current vault, so a hub that outlives a lock finds it locked.
      cfg.getPIN = [this]() -> Result<util::SecretBytes> {
        // This first value also answers the case of no vault at all, which a peer thus sees as
        // locked.
        Result<util::SecretBytes> key = std::unexpected(Error(core::ErrLocked));
        {
          // The lock ends with this block, so the PIN is derived from the copied key without
          // holding up the rest of the App.
          std::lock_guard l(app_.mu_);
          if (app_.vault_) {
            auto mk = app_.vault_->MasterKey();
            if (mk)
              key = std::move(*mk);
            else
              key = std::unexpected(Error(mk.error()));
          }
        }
        if (!key) return std::unexpected(key.error());
        // An empty key is treated as a locked vault, so no PIN is ever derived from nothing.
        if (key->empty()) return std::unexpected(Error(core::ErrLocked));
        return peers::DerivePairPIN(key->view());
      };
      cfg.vaultID = vaultID;
      cfg.saveDir = [] { return platform::downloadsDir(); };
      cfg.diskFree = [](const std::string& dir) { return platform::diskFreeBytes(dir); };
      cfg.deviceForm = [] { return platform::deviceForm(); };
      cfg.logError = [](std::string_view kind, const Error& e) { LogError(kind, e); };
      if (testNet_) {
        // The settings are copied into the function, and the targets once more into the inner one,
        // so neither depends on `testNet_` or on this call's locals later. A handshake limit of 0
        // leaves the node's own timeout in place.
        cfg.tuneNode = [net = *testNet_](transport::NodeConfig& nc) {
          nc.BindHost = net.bind;
          nc.DialFrom = net.bind;
          nc.DiscoveryPort = net.discoveryPort;
          nc.DiscoveryBindHosts = net.discoveryBind;
          nc.DiscoveryTargets = [t = net.targets] { return t; };
          if (net.handshakeMs > 0) nc.Timeout = std::chrono::milliseconds(net.handshakeMs);
        };
      }
      hub = peers::Hub::Create(std::move(cfg));
      hub->SetAutoAccept(true);
      // The handlers are attached before the hub starts, so its first events already have a
      // receiver.
      wireEvents(*hub);
      // The registry takes over a key of its own, so it is fetched again; `unlockedCheck` kept
      // none. A failure here returns before `hub_` is set, and the half-built hub is dropped.
      auto mk = app_.vault_->MasterKey();
      if (!mk) return std::unexpected(friendlyErr(Error(mk.error()), ""));
      auto opened = peers::SavedRegistry::Open(app_.dir_, std::move(*mk), vaultID);
      // The error and the registry are looked at separately: an error is logged but does not stop
      // the start, and without a registry the hub runs with no saved devices attached.
      if (opened.err) LogError("saved devices", *opened.err);
      if (opened.reg) hub->SetSaved(opened.reg);
      // Published last, when the hub is fully set up. It stays published even if the start below
      // fails, so another attempt uses the same hub.
      hub_ = hub;
    }
  }
  if (auto r = hub->Start(util::Context::background()); !r) {
    LogError("transport", r.error());
    return std::unexpected(friendlyErr(r.error(), "failed to start the transfer"));
  }
  // Sent once `mu_` is free, because the status is read through `currentHub`, which locks it.
  emitStatus();
  return status();
}

void TransportService::stop() {
  {
    // The inner block releases `mu_` before the event is sent. By then `hub_` is empty, so the
    // event reports the transfer as not running.
    std::lock_guard lk(app_.mu_);
    stopLocked();
  }
  emitStatus();
}

TransportStatusDto TransportService::status() const {
  auto hub = currentHub();
  TransportStatusDto d;
  if (!hub) return d;
  // The values are asked one after another from a live hub, so they are not one frozen moment: the
  // peer list may change between two lines.
  d.running = hub->Running();
  d.selfID = hub->SelfID();
  d.selfName = hub->SelfName();
  d.port = hub->Port();
  d.peerCount = static_cast<std::int64_t>(hub->Peers().size());
  d.selfVaultID = transport::VaultIDHex(hub->SelfVaultID());
  d.savedBroken = hub->SavedBroken();
  return d;
}

Result<std::string> TransportService::deviceName() const {
  // Read from the vault's directory and not from the hub, so the name is available while the
  // transfer is off.
  auto ident = peers::DeviceID(app_.dir_, nullptr);
  if (!ident) return std::unexpected(ident.error());
  return ident->Name;
}

Result<std::string> TransportService::setDeviceName(std::string_view name) {
  // Storing comes first: if it fails, the running hub keeps the old name. The hub then gets the
  // stored text, not the argument, so both agree.
  auto stored = peers::RenameDevice(app_.dir_, name);
  if (!stored) return std::unexpected(stored.error());
  if (auto hub = currentHub()) {
    hub->SetSelfName(*stored);
    emitStatus();
  }
  return stored;
}

void TransportService::emitStatus() {
  emitEvent("transport:status", status().toJson());
}

std::vector<PeerDto> TransportService::peers() const {
  auto hub = currentHub();
  return hub ? peersToDtos(hub->Peers()) : std::vector<PeerDto>{};
}

void TransportService::wireEvents(peers::Hub& hub) {
  // The handlers live inside the hub. A shared pointer captured there would make the hub own
  // itself and never be freed, so the peers handler holds a weak one and gives up when the hub is
  // gone.
  std::weak_ptr<peers::Hub> weak = hub.weak_from_this();
  hub.OnPeers([weak](const std::vector<transport::Peer>& list) {
    auto h = weak.lock();
    if (!h) return;
    Json j;
    Json arr = Json::array();
    for (const auto& p : peersToDtos(list)) arr.push_back(p.toJson());
    j["peers"] = std::move(arr);
    if (auto v = transport::VaultIDHex(h->SelfVaultID()); !v.empty()) j["self_vault_id"] = v;
    emitEvent("transport:peers", j);
    // Built from `h` and the given list instead of through `status()`, which would take `mu_` and
    // ask for the peers again. This way the count matches the list sent just above: three peers
    // there, 3 here.
    TransportStatusDto st;
    st.running = h->Running();
    st.selfID = h->SelfID();
    st.selfName = h->SelfName();
    st.port = h->Port();
    st.peerCount = static_cast<std::int64_t>(list.size());
    st.selfVaultID = transport::VaultIDHex(h->SelfVaultID());
    st.savedBroken = h->SavedBroken();
    emitEvent("transport:status", st.toJson());
  });
  hub.OnFileProgress([](const transport::ID16& tid, const transport::Peer& p,
                        const std::string& name, std::int64_t done, std::int64_t total) {
    Json j = transferEvent(tid, p, name);
    j["done"] = done;
    j["total"] = total;
    emitEvent("transport:transfer-progress", j);
  });
  hub.OnFileReceived([this](const transport::ID16& tid, const transport::Peer& p,
                            const std::string& name, const std::string& path) {
    // Noted before the event goes out: the page may ask to open the file as soon as it hears of
    // it, and `openFile` refuses a path that is not in the list.
    noteReceived(path);
    Json j = transferEvent(tid, p, name);
    j["path"] = path;
    emitEvent("transport:file-received", j);
  });
  hub.OnIncoming([](const transport::Peer& p, const std::string& token, const std::string& name,
                    std::int64_t size) {
    Json j;
    // The front end hands this token back through `approveIncoming` to accept or refuse the file.
    j["token"] = token;
    j["peer_id"] = p.ID;
    j["peer_name"] = p.Name;
    j["name"] = name;
    j["size"] = size;
    emitEvent("transport:incoming", j);
  });
  hub.OnReceiveFailed([](const transport::ID16& tid, const transport::Peer& p,
                         const std::string& name, const std::optional<Error>& err) {
    Json j = transferEvent(tid, p, name);
    j["error"] = err ? err->text() : std::string();
    emitEvent("transport:receive-failed", j);
  });
  hub.OnTransferDone([](const transport::ID16& tid, const transport::Peer& p,
                        const std::string& name, const std::optional<Error>& err) {
    Json j = transferEvent(tid, p, name);
    // The key is always there; an empty text means that the hub gave no error.
    j["error"] = err ? err->text() : std::string();
    emitEvent("transport:transfer-done", j);
  });
  hub.OnClip([this](const transport::Peer& p, const std::string& text) {
    // Filed in the clipboard history before the event, so a page that reloads the history on
    // hearing it finds the text there.
    app_.clip().clipAddRemote(clipPeerLabel(p), text);
    Json j;
    j["peer_id"] = p.ID;
    j["peer_name"] = p.Name;
    j["text"] = text;
    emitEvent("transport:clip", j);
  });
  hub.OnGuest(
      [](const peers::GuestState& s) { emitEvent("transport:guest", guestToDto(s).toJson()); });
  hub.OnSavedChanged([](const std::vector<peers::SavedDeviceView>& list) {
    Json arr = Json::array();
    for (const auto& d : savedToDtos(list)) arr.push_back(d.toJson());
    Json j;
    j["devices"] = std::move(arr);
    emitEvent("transport:saved", j);
  });
  hub.OnGrantPrompt([](const std::string& id, const std::string& name, util::Time end) {
    Json j;
    j["peer_id"] = id;
    j["peer_name"] = name;
    j["expires_at"] = end.unix();
    emitEvent("transport:grant-prompt", j);
  });
  hub.OnPaired([](const std::string& id, const std::string& name, bool initiator) {
    Json j;
    j["peer_id"] = id;
    j["name"] = name;
    j["initiator"] = initiator;
    emitEvent("transport:paired", j);
  });
  hub.OnError([](const Error& e) {
    Json j;
    j["message"] = e.text();
    emitEvent("transport:error", j);
  });
}

// --- Sending -----------------------------------------------------------------------------------

Status TransportService::sendPath(std::string_view peerID, std::string_view path) {
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  if (path.empty()) return std::unexpected(Error("file path is empty"));
  std::shared_ptr<peers::Hub> hub;
  {
    std::lock_guard lk(app_.mu_);
    // The vault check and the copy of the hub share one lock, so no lock or stop can come between
    // them. The sending itself runs without it, so a long transfer does not hold up the App.
    if (auto ok = unlockedCheck(app_.vault_); !ok) return ok;
    hub = hub_;
  }
  if (!hub) return std::unexpected(transferNotRunning());
  auto local = localRegularFile(path);
  if (!local) return std::unexpected(Error("the file is not a local regular file"));
  // Sends the path that the check returned, not the text that was passed in.
  return hub->SendFilePath(util::Context::background(), std::string(peerID), *local, nullptr);
}

Status TransportService::sendPathWithPin(std::string_view peerID, const std::string& path,
                                         std::string& pin) {
  // Wipes the caller's PIN on each way out, the early refusals included. `pin` is a reference for
  // this reason, so the caller must not expect to use it afterwards.
  struct Wipe {
    std::string& s;
    ~Wipe() { util::wipe(s); }
  } wipe{pin};
  if (path.empty()) return std::unexpected(Error("file path is empty"));
  std::shared_ptr<peers::Hub> hub;
  {
    std::lock_guard lk(app_.mu_);
    if (auto ok = unlockedCheck(app_.vault_); !ok) return ok;
    hub = hub_;
  }
  if (!hub) return std::unexpected(transferNotRunning());
  return hub->SendFilePathWithPIN(util::Context::background(), std::string(peerID), path, pin,
                                  nullptr);
}

Status TransportService::sendPathToSaved(std::string_view peerID, std::string_view path) {
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  if (path.empty()) return std::unexpected(Error("file path is empty"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  // Asked after the hub, so with the transfer off the user hears of that first and the file is not
  // touched.
  auto local = localRegularFile(path);
  if (!local) return std::unexpected(Error("the file is not a local regular file"));
  return (*hub)->SendFilePathToSaved(util::Context::background(), std::string(peerID), *local,
                                     nullptr);
}

Status TransportService::sendClip(std::string_view peerID, std::string_view text) {
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  if (text.empty()) return std::unexpected(Error("empty text"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  // Both views are copied into strings, so the hub does not depend on the caller's buffers.
  return (*hub)->SendClip(std::string(peerID), std::string(text));
}

Status TransportService::clipSendToPeer(std::string_view id, std::string_view peerID) {
  // The clipboard side looks up the text and calls back with it; sending through `sendClip` keeps
  // the checks for an empty peer, an empty text and a missing hub in one place.
  return app_.clip().ClipSendToPeer(
      id, peerID, [this](std::string_view p, std::string_view t) { return sendClip(p, t); });
}

Status TransportService::clipSendCurrentToPeer(std::string_view peerID) {
  return app_.clip().ClipSendCurrentToPeer(
      peerID, [this](std::string_view p, std::string_view t) { return sendClip(p, t); });
}

// --- Choosing files ----------------------------------------------------------------------------

Result<std::optional<std::string>> TransportService::pickOne() {
  // Has three outcomes: an error, an empty optional when no file was chosen, and a path. Callers
  // have to test both layers before they use it.
  const std::function<Result<std::optional<std::string>>(const std::string&)> open =
      app_.dialogs_.files().openOne;
  if (!open) return std::unexpected(Error("file selection is unavailable outside the app"));
  auto r = open("Choose a file to send");
  if (!r) return std::unexpected(friendlyErr(r.error(), "failed to choose the file"));
  return r;
}

Status TransportService::pickAndSend(std::string_view peerID) {
  // `pickOne` tests this again; asking here puts the missing chooser ahead of the missing
  // recipient in the order of refusals.
  if (!app_.dialogs_.files().openOne)
    return std::unexpected(Error("file selection is unavailable outside the app"));
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  auto path = pickOne();
  if (!path) return std::unexpected(path.error());
  // Closing the chooser is no failure: the call succeeds and nothing is sent.
  if (!*path) return {};
  return sendPath(peerID, **path);
}

Status TransportService::pickAndSendToSaved(std::string_view peerID) {
  if (!app_.dialogs_.files().openOne)
    return std::unexpected(Error("file selection is unavailable outside the app"));
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  auto path = pickOne();
  if (!path) return std::unexpected(path.error());
  if (!*path) return {};
  // Differs from `pickAndSend` in this last step, which goes to a saved device.
  return sendPathToSaved(peerID, **path);
}

Result<std::vector<std::string>> TransportService::pickFiles() {
  const std::function<Result<std::vector<std::string>>(const std::string&)> open =
      app_.dialogs_.files().openMany;
  if (!open) return std::unexpected(Error("file selection is unavailable outside the app"));
  auto r = open("Choose files to send");
  if (!r) return std::unexpected(friendlyErr(r.error(), "failed to choose files"));
  return r;
}

Result<bool> TransportService::pickAndSendWithPin(std::string_view peerID, std::string_view pinText,
                                                  std::string_view uploaded) {
  // The chooser is needed only when the page brings no uploaded file.
  if (uploaded.empty() && !app_.dialogs_.files().openOne)
    return std::unexpected(Error("file selection is unavailable outside the app"));
  const std::function<bool(const std::string&)> isUpload = app_.dialogs_.page().isUpload;
  // Only a file the page itself uploaded: the page never names other files of the machine.
  if (!uploaded.empty() && (!isUpload || !isUpload(std::string(uploaded))))
    return std::unexpected(Error("file selection is unavailable outside the app"));
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  if (pinText.empty()) return std::unexpected(Error("the recipient device PIN is not specified"));
  // A copy of its own, because `sendPathWithPin` wipes the string it is given and a view cannot be
  // wiped.
  std::string pin(pinText);
  auto path =
      uploaded.empty() ? pickOne() : Result<std::optional<std::string>>(std::string(uploaded));
  // These two exits do not reach `sendPathWithPin`, so they have to wipe the PIN themselves. False
  // tells the front end that no file was chosen.
  if (!path || !*path) {
    util::wipe(pin);
    if (!path) return std::unexpected(path.error());
    return false;
  }
  // From here on the wiping is done by the called method, whatever its result.
  if (auto r = sendPathWithPin(peerID, **path, pin); !r) return std::unexpected(r.error());
  return true;
}

// --- Guest mode --------------------------------------------------------------------------------

Result<GuestDto> TransportService::guestStart() {
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  auto s = (*hub)->GuestStart();
  if (!s) {
    // The log gets the original error and the user the friendlier text.
    LogError("transport", s.error());
    return std::unexpected(friendlyErr(s.error(), "failed to enable PIN reception"));
  }
  return guestToDto(*s);
}

Result<GuestDto> TransportService::guestStop() {
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  (*hub)->GuestStop();
  // The state is read back after the stop, so the answer shows what the hub now holds.
  return guestToDto((*hub)->Guest());
}

GuestDto TransportService::guestState() const {
  auto hub = currentHub();
  return hub ? guestToDto(hub->Guest()) : GuestDto{};
}

// --- Saved devices -----------------------------------------------------------------------------

Result<std::vector<SavedDeviceDto>> TransportService::savedDevices() const {
  auto hub = currentHub();
  // With no hub there is nothing to list, which counts as success; an error means that the hub
  // itself could not give the list.
  if (!hub) return std::vector<SavedDeviceDto>{};
  auto list = hub->SavedDevicesChecked();
  if (!list) return std::unexpected(list.error());
  return savedToDtos(*list);
}

Status TransportService::savedReset() {
  // Collects the hub, key and vault id together under `mu_`, so they belong to the same open
  // vault. The file work that follows runs on these copies without the lock.
  std::shared_ptr<peers::Hub> hub;
  util::SecretBytes key;
  transport::ID16 vaultID{};
  {
    std::lock_guard lk(app_.mu_);
    if (!hub_) return std::unexpected(transferNotRunning());
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    auto mk = app_.vault_->MasterKey();
    if (!mk) return std::unexpected(friendlyErr(Error(mk.error()), ""));
    key = std::move(*mk);
    vaultID = app_.vault_->VaultID();
    hub = hub_;
  }
  // The old registry stays attached until its successor is: a failure on the way leaves the hub
  // as it was rather than with a closed registry.
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  if (auto r = backupRemove(app_.dir_ + "/" + std::string(savedFileName), stamp); !r) return r;
  auto opened = peers::SavedRegistry::Open(app_.dir_, std::move(key), vaultID);
  if (opened.err) LogError("saved devices", *opened.err);
  // An error alone is logged and the reset goes on; a missing registry ends it, with the old one
  // still attached.
  if (!opened.reg) return std::unexpected(Error("failed to reopen the saved-device registry"));
  // Fetched before the swap, since afterwards the hub no longer knows the old registry. Wiping
  // follows the swap, so the hub is not left using a registry that has just been emptied.
  auto old = hub->Saved();
  hub->SetSaved(opened.reg);
  if (old) old->WipeAll();
  hub->savedChanged();
  // The status carries `saved_broken`, which the new registry may have changed.
  emitStatus();
  return {};
}

Status TransportService::savedRemove(std::string_view peerID) {
  if (peerID.empty()) return std::unexpected(Error("no device specified"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->SavedRemove(std::string(peerID));
}

Status TransportService::savedGrant(std::string_view peerID, bool on) {
  if (peerID.empty()) return std::unexpected(Error("no device specified"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->SavedSetGrant(std::string(peerID), on);
}

Status TransportService::savedGrantExtend(std::string_view peerID) {
  if (peerID.empty()) return std::unexpected(Error("no device specified"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  return (*hub)->SavedExtendGrant(std::string(peerID));
}

// --- Pairing -----------------------------------------------------------------------------------

Result<PairingDto> TransportService::pairingStart() {
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  auto s = (*hub)->PairingStart();
  if (!s) {
    LogError("pairing", s.error());
    return std::unexpected(friendlyErr(s.error(), "failed to start pairing"));
  }
  // This answer carries the QR text and the code; `pairingState` does not repeat them.
  return pairingToDto(*s);
}

PairingDto TransportService::pairingState() const {
  auto hub = currentHub();
  PairingDto d;
  if (!hub) return d;
  auto list = hub->PairingList();
  // Must precede `front()`, which is undefined on an empty list. The expiry shown is that of the
  // first invite.
  if (list.empty()) return d;
  d.active = true;
  d.expiresAt = list.front().ExpiresAt.unix();
  return d;
}

void TransportService::pairingStop() {
  if (auto hub = currentHub()) hub->PairingStop();
}

Result<SavedDeviceDto> TransportService::pairWithQR(std::string_view qr) {
  // The code is read before the hub is asked for, so an unreadable code is reported as such even
  // while the transfer is off.
  auto scan = peers::parsePairingQR(qr);
  if (!scan) return std::unexpected(scan.error());
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());  // the scan's secret wipes itself
  // The secret is moved and not copied, so `scan` must not be used for it after this call.
  auto v = (*hub)->PairWithSecret(util::Context::background(), scan->Device, scan->Name,
                                  std::move(scan->Secret));
  if (!v) return std::unexpected(v.error());
  return savedToDto(*v, util::SystemClock{}.now());
}

Result<SavedDeviceDto> TransportService::pairWithCode(std::string_view peerID,
                                                      std::string_view code) {
  if (peerID.empty()) return std::unexpected(Error("no recipient specified"));
  auto value = peers::normalizePairingCode(code);
  if (!value)
    return std::unexpected(Error("the pairing code is not recognized: check the characters"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  // The name comes from the peers visible now and stays empty when the device is not among them;
  // pairing is tried all the same.
  std::string name;
  for (const auto& p : (*hub)->Peers())
    if (p.ID == peerID) name = p.Name;
  auto v = (*hub)->PairWithSecret(util::Context::background(), std::string(peerID), name,
                                  std::move(*value));
  if (!v) return std::unexpected(v.error());
  return savedToDto(*v, util::SystemClock{}.now());
}

// --- Incoming files ----------------------------------------------------------------------------

Status TransportService::approveIncoming(std::string_view token, bool accept) {
  // The length is tested before decoding: 32 hex digits make the 16 bytes of an id, so a token of
  // 30 or 34 characters is refused at once. The size test on the next line also guards the copy
  // into the fixed array below.
  auto raw = token.size() == 32 ? util::hexDecode(token) : std::unexpected(Error("length"));
  if (!raw || raw->size() != 16) return std::unexpected(Error("invalid transfer token"));
  auto hub = hubOrErr();
  if (!hub) return std::unexpected(hub.error());
  transport::ID16 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  (*hub)->ApproveIncoming(id, accept);
  // Success means that the token was well formed and passed on; whether the hub knew it is not
  // reported.
  return {};
}

void TransportService::noteReceived(const std::string& path) {
  // The list has a lock of its own, so the receiving side does not need the App's `mu_`. A file
  // stored again under the same path is kept once.
  std::lock_guard lk(recvMu_);
  if (std::find(received_.begin(), received_.end(), path) == received_.end())
    received_.push_back(path);
}

bool TransportService::wasReceived(const std::string& path) const {
  std::lock_guard lk(recvMu_);
  // Compares the exact text: another spelling of the same path is not found. The page has to send
  // back the path as it came in the event.
  return std::find(received_.begin(), received_.end(), path) != received_.end();
}

Status TransportService::openFile(std::string_view path) {
  if (path.empty()) return std::unexpected(Error("file path is empty"));
  // The page names the path; only what this process stored may reach the system's handler.
  if (!wasReceived(std::string(path)))
    return std::unexpected(Error("the file is not among the received files"));
  return platform::openWithSystem(std::string(path));
}

Status TransportService::revealFile(std::string_view path) {
  if (path.empty()) return std::unexpected(Error("file path is empty"));
  // The same gate as in `openFile`, so the page cannot have an arbitrary folder shown either.
  if (!wasReceived(std::string(path)))
    return std::unexpected(Error("the file is not among the received files"));
  return platform::revealInFolder(std::string(path));
}

}  // namespace velmora::desktop
