// The hub's state, shared by its files; nothing here is part of the package's contract.
#pragma once

#include <atomic>
#include <map>
#include <thread>

#include "peers/peers.hpp"

namespace velmora::peers {

// A question about an incoming file, waiting for the user.
struct Decision {
  std::mutex m;
  std::condition_variable_any cv;
  std::optional<bool> answer;
  bool timedOut = false;
};

struct OutSavedEntry {
  std::shared_ptr<SecretBytes> secret;
  transport::TrustClass cls = transport::TrustSavedDevice;
  ID16 dev{};
  std::string name;
};

struct PairingInvite {
  std::uint64_t id = 0;
  SecretBytes secret;
  SecretBytes code;
  Time expires;
};

struct GuestFails {
  int Count = 0;
  std::optional<Time> Start;
};

// The name a responder stores for the initiator: the claimed name, the device id when it is
// empty, and at most savedMaxNameLen bytes of it with no broken character.
[[nodiscard]] std::string pairedName(std::string_view claimed, const std::string& devID);

struct Hub::Impl {
  explicit Impl(HubConfig c);

  HubConfig cfg;
  std::shared_ptr<Scheduler> clock;
  std::weak_ptr<Hub> self;

  mutable std::mutex mu;
  bool running = false;
  std::uint64_t runGen = 0;   // raised by each start that wins
  std::uint64_t stopGen = 0;  // raised by each stop
  std::optional<util::Context> runCtx;
  std::shared_ptr<transport::Node> node;
  std::string selfID, selfName;
  ID16 vaultID{};
  std::map<std::string, transport::Peer> peers;
  std::map<std::string, Time> peerSeen;
  SecretBytes pairPIN;
  std::map<std::string, std::shared_ptr<SecretBytes>> outPINs;
  std::map<std::string, OutSavedEntry> outSaved;

  bool guestActive = false;
  SecretBytes guestPIN;
  std::optional<Time> guestExpires;
  std::shared_ptr<Scheduler::Timer> guestTimer;
  std::uint64_t guestGen = 0;
  std::map<std::string, GuestFails> guestFailBySource;
  std::map<std::string, Time> guestLocked;

  std::shared_ptr<SavedRegistry> saved;
  std::map<std::uint64_t, std::string> savedTags;
  std::map<std::string, std::uint64_t> savedTagOf;
  std::uint64_t savedTagNext = 0;
  std::map<std::string, Time> grantPrompted;
  std::map<std::uint64_t, PairingInvite> pairing;
  std::uint64_t pairingNext = 0;
  bool autoAccept = true;

  PeersFn cbPeers;
  ProgressFn cbProgress;
  ReceivedFn cbReceived;
  IncomingFn cbIncoming;
  DoneFn cbTransferDone;
  DoneFn cbReceiveFailed;
  ClipFn cbClip;
  ErrFn cbErr;
  GuestFn cbGuest;
  GrantPromptFn cbGrantPrompt;
  SavedChangedFn cbSavedChanged;
  PairedFn cbPaired;

  std::map<ID16, std::shared_ptr<Decision>> incoming;

  // The peers listener is told by one worker at a time, which takes the table as it is when it
  // tells, so no older list can overtake a newer one and changes in between fold into one.
  std::mutex noticeMu;
  std::condition_variable noticeCv;
  bool peersDirty = false;      // changed since the listener was last told
  bool peersNotifying = false;  // the worker is running
  // What each announcing address may still send.
  struct AnnounceBudget {
    double tokens = 0;
    transport::TimePoint last;
  };
  std::mutex announceMu;
  std::map<std::string, AnnounceBudget> announceBudgets;  // guarded by announceMu

  // Workers the hub started, so that tests and shutdown can wait for them.
  std::mutex wmu;
  std::condition_variable wcv;
  int live = 0;

  Time now() const { return clock->now(); }
  std::shared_ptr<Hub> keep() const { return self.lock(); }

  // Runs fn on a new worker that holds the hub; a fault inside ends only that worker. False when
  // no thread could be started (fn does not run).
  bool spawn(std::function<void()> fn);
  bool asyncCall(std::function<void()> fn) { return spawn(std::move(fn)); }
  static void syncCall(const std::function<void()>& fn);
  // Runs a hub worker's body; a fault is reported as "p2p: panic in <what>: <fault>".
  void guarded(const char* what, const std::function<void()>& fn);
  void emitErr(const Error& e);
  void logError(std::string_view kind, const Error& e) const;
  void savedChanged();
  // Hands the peer list numbered `seq` to `cb` after every earlier one.
  // Marks the table changed and makes sure the listener hears of it.
  void peersChanged();
  void tellPeers();
  // Whether an announce from this source address is heard (a token bucket per address).
  bool announceAllowed(const std::string& host);

  // Workers.
  void runDiscovery(util::Context run, std::uint64_t gen);
  void scheduleExpiry(util::Context run, std::uint64_t gen);
  void runRouter(util::Context run);
  void runStreamAcceptor(util::Context run);
  void handleStreamSession(util::Context run, transport::SessionPtr s);
  Status decideAccept(const util::Context& run, const ID16& tid, const transfer::IncomingHead& h,
                      const std::string& devID, transport::TrustClass cls);

  // Credentials (mutex held).
  std::vector<transport::TrustSecret> savedPinSecretsLocked();

  // Pairing invites (mutex held).
  void dropPairingLocked(std::uint64_t id);
  void purgePairingLocked(Time t);
  void pairingStopLocked();
  std::vector<transport::TrustSecret> pairingPinSecretsLocked(Time t);
  Result<PairingState> pairingStateLocked(const PairingInvite& inv) const;

  // Pairing exchange.
  struct PairTarget {
    std::shared_ptr<transport::Node> node;
    transport::Peer peer;
  };
  Result<PairTarget> resolvePairTarget(const std::string& devID);
  void paired(const std::string& devID, const std::string& name, bool initiator);
  Status approvePairing(transport::Session& s, const transport::Peer& sender);

  // Grant prompts.
  void runGrantPrompt(util::Context run);
  void scheduleGrantPrompt(util::Context run);

  // Guest mode (mutex held).
  bool guestAliveLocked() const;
  GuestState guestStateLocked();
  bool guestClearLocked();
  bool recordGuestFailLocked(const std::string& source);
  void purgeGuestLocked();
  void expireGuest(std::uint64_t gen);

  // Sends.
  Status sendFilePath(const util::Context& ctx, const std::string& devID, const std::string& path,
                      std::optional<OutCred> cred, SendProgress progress);
  struct Target {
    std::shared_ptr<transport::Node> node;
    transport::Peer peer;
    ProgressFn progress;
    DoneFn done;
  };
  Result<Target> resolveFileTarget(const std::string& devID);
  void recordCredSuccess(const std::string& devID, const OutCred& cred);
};

}  // namespace velmora::peers
