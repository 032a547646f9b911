// The JSON shapes of the nearby-devices methods and of the "transport:*" events. Keys marked as
// omitted when empty are left out; times are Unix seconds.
// Thread safety: plain values. Ownership: a GuestDto carries the guest PIN; PairingDto the
// invite's QR text and code; each wipes them when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/peers.hpp"
#include "transport/transport.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

struct PeerDto {
  std::string id, name, addr, os, form, vaultID;
  [[nodiscard]] util::Json toJson() const;
};
[[nodiscard]] PeerDto peerToDto(const transport::Peer& p);
[[nodiscard]] std::vector<PeerDto> peersToDtos(const std::vector<transport::Peer>& list);

struct TransportStatusDto {
  bool running = false;
  std::string selfID, selfName;
  std::int64_t port = 0;
  std::int64_t peerCount = 0;
  std::string selfVaultID;
  bool savedBroken = false;
  [[nodiscard]] util::Json toJson() const;
};

struct SavedDeviceDto {
  std::string peerID, name;
  std::int64_t pairedAt = 0, lastUsed = 0, trustExpires = 0, grantExpires = 0;
  bool verified = false, trustLive = false, grantLive = false;
  [[nodiscard]] util::Json toJson() const;
};
[[nodiscard]] SavedDeviceDto savedToDto(const peers::SavedDeviceView& v, util::Time now);
[[nodiscard]] std::vector<SavedDeviceDto> savedToDtos(
    const std::vector<peers::SavedDeviceView>& list);

struct GuestDto {
  bool active = false;
  std::string pin;
  std::int64_t expiresAt = 0;
  std::int64_t blockedSources = 0;
  GuestDto() = default;
  GuestDto(const GuestDto&) = default;
  GuestDto& operator=(const GuestDto&) = default;
  ~GuestDto() { util::wipe(pin); }
  [[nodiscard]] util::Json toJson() const;
};
[[nodiscard]] GuestDto guestToDto(const peers::GuestState& s);

struct PairingDto {
  bool active = false;
  std::string qr, code;
  std::int64_t expiresAt = 0;
  PairingDto() = default;
  PairingDto(const PairingDto&) = default;
  PairingDto& operator=(const PairingDto&) = default;
  ~PairingDto() {
    util::wipe(qr);
    util::wipe(code);
  }
  [[nodiscard]] util::Json toJson() const;
};
[[nodiscard]] PairingDto pairingToDto(const peers::PairingState& s);

// The label a received clipboard text is filed under: the peer's name, else its id, else its
// address.
[[nodiscard]] std::string clipPeerLabel(const transport::Peer& p);

}  // namespace velmora::desktop
