// The whole-vault hand-over between two devices on the local network: the record of the one
// hand-over an App runs at a time, the snapshots and reports the front end sees ("vault:state",
// "vault:done"), and what tests may inject (free space, network interfaces, the idle limit).
//
// The record's fixed fields are written before it becomes current and only read afterwards; its
// changing state is guarded by its own `mu`. The hand-over service's `mu_` is never held while a
// record's `mu` is taken, and neither is held while events are sent or sessions are closed.
// Ownership: the hand-over service holds the current record; each run holds the record it works
// on until it ended and closed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/nearby/transfer_codes.hpp"
#include "desktop/timesource.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

inline constexpr util::Duration vaultXferTTL = std::chrono::minutes(5);
inline constexpr util::Duration vaultDialTimeout = std::chrono::seconds(6);
inline constexpr util::Duration vaultDecisionTimeout = std::chrono::minutes(2);
inline constexpr std::size_t vaultAnswerBytes = 16;
inline constexpr std::size_t vaultPinBytes = 16;
// How long a connected peer may stay silent while data should be flowing. While the questions
// are open on both devices the limit is stretched over both answers.
inline constexpr util::Duration vaultIdleLimit = std::chrono::seconds(30);
// The space a received vault needs beyond its own size.
inline constexpr std::int64_t vaultSpaceMargin = 1048576;

// What tests replace; every member left empty means the real thing.
struct VaultXferEnv {
  // Free bytes of the volume holding a folder.
  std::function<std::expected<std::uint64_t, util::Error>(const std::string&)> diskFree;
  // The interfaces whose addresses a showing device announces.
  std::function<std::vector<netInterface>()> interfaces;
  util::Duration idle = vaultIdleLimit;
  // Runs between the install and the automatic opening of the installed vault.
  std::function<void()> afterInstall;
};

struct VaultOfferDto {
  std::string name;
  std::string vaultID;  // 32 hex, or empty
  std::uint32_t vaultVersion = 0;
  std::int64_t size = 0;
  bool sameVault = false;
  bool hasLocal = false;
  // The file name under which this device keeps the vault on offer (the giver's own vault, or
  // the taker's when it is the same vault); the wire carries only the giving device's name.
  std::string file;
  [[nodiscard]] util::Json toJson() const;
};

struct VaultStateDto {
  bool active = false;
  std::string role, phase;
  std::vector<std::string> addr;
  std::string qr;
  std::string code;  // the typed form of qr, for the user to read out and type
  std::string deviceName, peerName;
  std::optional<VaultOfferDto> offer;
  std::string token;
  std::int64_t done = 0, total = 0;
  std::string error;
  std::int64_t expiresAt = 0;
  bool unlocked = false;  // the taking side opened the installed vault
  [[nodiscard]] util::Json toJson() const;
};

struct VaultDoneDto {
  std::string role;
  bool ok = false;
  std::string error;
  std::string vaultID;  // 32 hex; all zeros when no offer arrived
  std::string name;
  std::int64_t size = 0;
  bool unlocked = false;
  [[nodiscard]] util::Json toJson() const;
};

struct vaultAnswer {
  bool accept = false;
  std::string password;
  vaultAnswer() = default;
  vaultAnswer(bool a, std::string p) : accept(a), password(std::move(p)) {}
  vaultAnswer(vaultAnswer&& o) noexcept : accept(o.accept) {
    util::moveWiping(password, o.password);
  }
  vaultAnswer& operator=(vaultAnswer&& o) noexcept {
    accept = o.accept;
    util::moveWiping(password, o.password);
    return *this;
  }
  ~vaultAnswer() { util::wipe(password); }
};

// One hand-over.
struct vaultXfer {
  // --- Fixed once the record is current ---
  std::string role;  // "give" or "take"
  std::vector<std::string> addrs;
  transport::Peer self;
  std::string name;
  std::string path;
  transport::ID16 localID{};
  bool hasLocal = false;
  util::Time expires;
  util::Context ctx = util::Context::background().withCancel();

  mutable std::mutex mu;
  // --- Guarded by mu ---
  util::SecretBytes pin;
  std::string qr;
  std::string tmp;
  std::shared_ptr<transport::SessionHost> host;
  transport::SessionPtr sess;
  std::string phase = "connect";
  std::string peerName;
  transfer::VaultOffer offer;
  bool hasOffer = false;
  bool sameVault = false;
  bool offerHasLocal = false;
  bool unlocked = false;
  std::int64_t done = 0, total = 0;
  std::optional<util::Error> err;
  bool finished = false;
  bool installing = false;
  bool idleHit = false;  // the watchdog closed a silent session
  std::string stopText;
  std::string answerToken, answerKind;
  std::shared_ptr<util::BlockingQueue<vaultAnswer>> answerCh;
  util::SecretBytes password;
  std::shared_ptr<Timer> watchdog;

  void setPhase(std::string p);
  void setSession(transport::SessionPtr s);
  void setOffer(const transfer::VaultOffer& o, const std::string& peer, bool same, bool local);
  void setProgress(std::int64_t d, std::int64_t t);
  void clearAnswer();
  [[nodiscard]] std::optional<util::SecretBytes> passwordCopy() const;
  [[nodiscard]] bool isFinished() const;
  [[nodiscard]] VaultStateDto snapshot() const;
  // clearAnswer for a caller that holds mu.
  void clearAnswerLocked();
};

// 16 random bytes from the secure source: "failed to create the transfer code".
[[nodiscard]] std::expected<util::SecretBytes, util::Error> newVaultPIN();
// n random bytes as lower-case hex; the raw bytes are wiped.
[[nodiscard]] std::expected<std::string, util::Error> newVaultToken(std::size_t n);
// Size and SHA-256 of a copy file: "failed to read the vault copy".
struct copyFacts {
  std::int64_t size = 0;
  transfer::Digest sha{};
};
[[nodiscard]] std::expected<copyFacts, util::Error> backupFileFacts(const std::string& path);
// 32 bytes of a 64-character hex text; 32 zero bytes for anything else.
[[nodiscard]] transfer::Digest shaFromHex(std::string_view hex);
// "not enough space on the device: need %d MB, free %d MB" when `free` cannot hold `size` plus
// the margin.
[[nodiscard]] std::optional<util::Error> spaceShortage(std::int64_t size, std::uint64_t free);

}  // namespace velmora::desktop
