/*
 * Carries the state of the transport and peers layers to the front end in two steps: a conversion
 * function copies a source object into a plain value, flattening its times to Unix seconds, and
 * `toJson` then names the keys. Some text keys are dropped when empty while others stay as empty
 * strings, so the two forms differ for a reader. No state is kept between calls; the one outside
 * input is the system clock, read when saved devices are listed.
 */
#include "desktop/nearby/transport_dto.hpp"

#include "util/clock.hpp"

namespace velmora::desktop {

using util::Json;

namespace {
// An absent time becomes 0, which the front end therefore has to read as "not set".
std::int64_t unixSeconds(const std::optional<util::Time>& t) {
  return t ? t->unix() : 0;
}
}  // namespace

Json PeerDto::toJson() const {
  Json j;
  j["id"] = id;
  j["name"] = name;
  j["addr"] = addr;
  j["os"] = os;
  if (!form.empty()) j["form"] = form;
  if (!vaultID.empty()) j["vault_id"] = vaultID;
  return j;
}

PeerDto peerToDto(const transport::Peer& p) {
  // Filled by position, and the members are all strings: reordering the fields of PeerDto would
  // still compile and put values under wrong keys.
  return PeerDto{p.ID, p.Name, p.Addr, p.OS, p.Form, transport::VaultIDHex(p.VaultID)};
}

std::vector<PeerDto> peersToDtos(const std::vector<transport::Peer>& list) {
  std::vector<PeerDto> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(peerToDto(p));
  return out;
}

Json TransportStatusDto::toJson() const {
  Json j;
  j["running"] = running;
  j["self_id"] = selfID;
  j["self_name"] = selfName;
  j["port"] = port;
  j["peer_count"] = peerCount;
  if (!selfVaultID.empty()) j["self_vault_id"] = selfVaultID;
  j["saved_broken"] = savedBroken;
  return j;
}

Json SavedDeviceDto::toJson() const {
  Json j;
  j["peer_id"] = peerID;
  j["name"] = name;
  j["paired_at"] = pairedAt;
  j["last_used"] = lastUsed;
  j["trust_expires"] = trustExpires;
  j["grant_expires"] = grantExpires;
  j["verified"] = verified;
  j["trust_live"] = trustLive;
  j["grant_live"] = grantLive;
  return j;
}

SavedDeviceDto savedToDto(const peers::SavedDeviceView& v, util::Time now) {
  SavedDeviceDto d;
  d.peerID = v.PeerID;
  d.name = v.Name;
  d.pairedAt = v.PairedAt.unix();
  d.lastUsed = unixSeconds(v.LastUsed);
  d.trustExpires = v.TrustExpires.unix();
  d.grantExpires = unixSeconds(v.GrantExpires);
  d.verified = v.Verified;
  // The limit itself no longer counts as live: with an expiry of 1000, a `now` of 999 gives true
  // and 1000 gives false.
  d.trustLive = now < v.TrustExpires;
  d.grantLive = v.GrantExpires && now < *v.GrantExpires;
  return d;
}

std::vector<SavedDeviceDto> savedToDtos(const std::vector<peers::SavedDeviceView>& list) {
  // One clock reading serves the whole list, so two devices with the same expiry cannot come out
  // differently.
  const util::Time now = util::SystemClock{}.now();
  std::vector<SavedDeviceDto> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(savedToDto(v, now));
  return out;
}

Json GuestDto::toJson() const {
  Json j;
  j["active"] = active;
  j["pin"] = pin;
  j["expires_at"] = expiresAt;
  j["blocked_sources"] = blockedSources;
  return j;
}

GuestDto guestToDto(const peers::GuestState& s) {
  GuestDto d;
  // An inactive state yields the defaults, so a PIN or expiry still present in `s` does not get
  // out.
  if (!s.Active) return d;
  d.active = true;
  d.pin = s.PIN;
  d.expiresAt = unixSeconds(s.ExpiresAt);
  d.blockedSources = s.BlockedSources;
  return d;
}

Json PairingDto::toJson() const {
  Json j;
  j["active"] = active;
  if (!qr.empty()) j["qr"] = qr;
  if (!code.empty()) j["code"] = code;
  j["expires_at"] = expiresAt;
  return j;
}

PairingDto pairingToDto(const peers::PairingState& s) {
  PairingDto d;
  // Holding a PairingState means there is an invite; the inactive form is a default-built
  // PairingDto.
  d.active = true;
  d.qr = s.QR;
  d.code = s.Code;
  d.expiresAt = s.ExpiresAt.unix();
  return d;
}

std::string clipPeerLabel(const transport::Peer& p) {
  if (!p.Name.empty()) return p.Name;
  if (!p.ID.empty()) return p.ID;
  return p.Addr;
}

}  // namespace velmora::desktop
