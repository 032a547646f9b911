// Nearby devices as the App runs them: the hub of the open vault (started after unlock on a
// worker of its own, stopped by lock and reset), sending files and clipboard texts, guest mode,
// saved devices and pairing, the files received (which alone may be opened or shown), and the
// "transport:*" events the hub raises. The App's Transport* methods delegate here. The hub and
// its protocol are in src/peers, the codes in transfer_codes.hpp.
//
// Thread safety: every method may be called from any thread. The hub pointer is guarded by the
// App's `mu`, which the methods take themselves around their short reads; the `...Locked` methods
// are for a caller that holds it. Workers started here (and by the hand-over) are counted so that
// the App's destructor can wait for them. Ownership: one per App, which outlives it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/nearby/transport_dto.hpp"
#include "desktop/result.hpp"
#include "peers/peers.hpp"

namespace velmora::desktop {

class App;

// Where the node of this process listens and announces, for instances under test: read once when
// the App is built from the environment setting VELMORA_TEST_NETWORK, a JSON object
// {"bind": "127.0.0.1", "discovery_port": 45000, "discovery_bind": ["127.0.0.1"],
//  "targets": ["127.0.0.1:45001"]}. Absent: the real network.
struct TestNetwork {
  std::string bind;
  int discoveryPort = 0;
  std::vector<std::string> discoveryBind;
  std::vector<std::string> targets;
  // "handshake_ms": the limit of every LAN handshake of this instance, the node's and the vault
  // hand-over's, also past the protocol's 10 s (sanitizer builds on a busy machine need more than
  // the real one); 0 keeps the real ones.
  int handshakeMs = 0;
};
[[nodiscard]] Result<std::optional<TestNetwork>> testNetworkFromEnv();

class TransportService {
 public:
  // `onUnlock`: start the hub after each unlock. Reads VELMORA_TEST_NETWORK.
  TransportService(App& app, bool onUnlock);
  TransportService(const TransportService&) = delete;
  TransportService& operator=(const TransportService&) = delete;

  // --- The hub's life ------------------------------------------------------------------------
  [[nodiscard]] Result<TransportStatusDto> start();
  void stop();
  // The unlock's step: starts the hub on a worker (the caller holds `mu`, which the start takes).
  void startSoon();
  // Stops and drops the hub; the caller holds `mu`.
  void stopLocked();
  // Runs `fn` on a detached worker that waitWorkers() waits for.
  void spawn(std::function<void()> fn);
  // The App destructor's wait for every worker started here.
  void waitWorkers();
  // The hub of the open vault, or nothing.
  [[nodiscard]] std::shared_ptr<peers::Hub> currentHub() const;
  [[nodiscard]] const std::optional<TestNetwork>& testNetwork() const { return testNet_; }

  // --- The front end's methods ---------------------------------------------------------------
  [[nodiscard]] TransportStatusDto status() const;
  [[nodiscard]] std::vector<PeerDto> peers() const;
  [[nodiscard]] Result<std::string> deviceName() const;
  [[nodiscard]] Result<std::string> setDeviceName(std::string_view name);
  [[nodiscard]] Status sendPath(std::string_view peerID, std::string_view path);
  [[nodiscard]] Status pickAndSend(std::string_view peerID);
  [[nodiscard]] Result<std::vector<std::string>> pickFiles();
  [[nodiscard]] Result<bool> pickAndSendWithPin(std::string_view peerID, std::string_view pinText,
                                                std::string_view uploaded);
  [[nodiscard]] Result<GuestDto> guestStart();
  [[nodiscard]] Result<GuestDto> guestStop();
  [[nodiscard]] GuestDto guestState() const;
  [[nodiscard]] Result<std::vector<SavedDeviceDto>> savedDevices() const;
  [[nodiscard]] Status savedReset();
  [[nodiscard]] Status savedRemove(std::string_view peerID);
  [[nodiscard]] Status savedGrant(std::string_view peerID, bool on);
  [[nodiscard]] Status savedGrantExtend(std::string_view peerID);
  [[nodiscard]] Result<PairingDto> pairingStart();
  [[nodiscard]] PairingDto pairingState() const;
  void pairingStop();
  [[nodiscard]] Status sendPathToSaved(std::string_view peerID, std::string_view path);
  [[nodiscard]] Status pickAndSendToSaved(std::string_view peerID);
  [[nodiscard]] Result<SavedDeviceDto> pairWithQR(std::string_view qr);
  [[nodiscard]] Result<SavedDeviceDto> pairWithCode(std::string_view peerID, std::string_view code);
  [[nodiscard]] Status approveIncoming(std::string_view token, bool accept);
  [[nodiscard]] Status openFile(std::string_view path);
  [[nodiscard]] Status revealFile(std::string_view path);
  [[nodiscard]] Status sendClip(std::string_view peerID, std::string_view text);
  [[nodiscard]] Status clipSendToPeer(std::string_view id, std::string_view peerID);
  [[nodiscard]] Status clipSendCurrentToPeer(std::string_view peerID);

 private:
  void emitStatus();
  void wireEvents(peers::Hub& hub);
  [[nodiscard]] Result<std::shared_ptr<peers::Hub>> hubOrErr() const;
  [[nodiscard]] Status sendPathWithPin(std::string_view peerID, const std::string& path,
                                       std::string& pin);
  [[nodiscard]] Result<std::optional<std::string>> pickOne();
  void noteReceived(const std::string& path);
  [[nodiscard]] bool wasReceived(const std::string& path) const;

  App& app_;
  std::shared_ptr<peers::Hub> hub_;  // guarded by the App's mu_
  bool onUnlock_ = true;
  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int workers_ = 0;  // guarded by workersMu_
  std::optional<TestNetwork> testNet_;
  // Paths reported in "transport:file-received", across hub restarts.
  mutable std::mutex recvMu_;
  std::vector<std::string> received_;  // guarded by recvMu_
};

}  // namespace velmora::desktop
