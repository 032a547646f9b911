/*
 * Decides which secret a connection proves itself with and how that secret becomes a token. On the
 * accepting side listCandidates turns a PINSet into an ordered list, each entry carrying its trust
 * class and key derivation; on the dialing side credsFor settles on one secret and class. The two
 * token methods must derive alike for the same class, or the ends cannot match. Device and vault
 * ids travel along as 16-byte values in which all zeros means unknown.
 */
#include "core/peer_keys.hpp"
#include "transport/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transport {

std::string_view String(TrustClass c) noexcept {
  switch (c) {
    case TrustGuest:
      return "guest";
    case TrustOwnPair:
      return "own-pair";
    case TrustSavedDevice:
      return "saved";
    case TrustPairingPending:
      return "pairing";
  }
  return "unknown";
}

// Allocated once and never destroyed, so the reference stays valid even during static destruction
// at exit. The error functions below work the same way.
const Error& ErrPeerNotOwnVault() {
  static const Error& e =
      *new Error("transport: the peer did not confirm that it belongs to your vault");
  return e;
}
const Error& ErrPeerIdentityMismatch() {
  static const Error& e =
      *new Error("transport: the saved device answered under a different device id");
  return e;
}
const Error& ErrSavedDevicesUnsupported() {
  static const Error& e = *new Error(
      "transport: the peer does not support saved devices; update the app on that device");
  return e;
}
const Error& errChannelBadPIN() {
  static const Error& e = *new Error("transport: channel: wrong PIN");
  return e;
}

namespace {
bool allZero(const ID16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}
bool savedLike(TrustClass c) {
  return c == TrustSavedDevice || c == TrustPairingPending;
}
}  // namespace

bool ident::devKnown() const {
  return !allZero(dev);
}
bool ident::vaultKnown() const {
  return !allZero(vault);
}
// Bytes 0 to 15 are the device id and 16 to 31 the vault id; from() relies on the same layout.
std::array<std::uint8_t, identLen> ident::bytes() const {
  std::array<std::uint8_t, identLen> out{};
  std::copy(dev.begin(), dev.end(), out.begin());
  std::copy(vault.begin(), vault.end(), out.begin() + 16);
  return out;
}
// The caller must pass at least 32 bytes, as the length is not checked here.
ident ident::from(ByteView b) {
  ident i;
  std::copy(b.begin(), b.begin() + 16, i.dev.begin());
  std::copy(b.begin() + 16, b.begin() + 32, i.vault.begin());
  return i;
}

std::optional<ID16> parseDeviceID(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ID16 out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Shifting binds tighter than |, so "a5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string deviceIDHex(const ID16& id) {
  return util::hexOf(id);
}

ident identOf(const Peer& p) {
  ident i;
  // An ID that is not exactly 32 hex digits leaves dev all zero, which reads as unknown.
  if (auto d = parseDeviceID(p.ID)) i.dev = *d;
  i.vault = p.VaultID;
  return i;
}

// The check that our own vault is known matters: without it, two devices lacking a vault would
// both hold zeros and compare equal.
bool ownVaultConfirmed(const ident& self, const ident& peer, bool peerKnown) {
  return self.vaultKnown() && peerKnown && peer.vault == self.vault;
}

void PINSet::Wipe() noexcept {
  util::wipe(Pair);
  for (auto& s : Saved) util::wipe(s.Secret);
  for (auto& s : Pairing) util::wipe(s.Secret);
  for (auto& g : Guests) util::wipe(g);
}

std::vector<pinCandidate> listCandidates(const PINSet& set) {
  std::vector<pinCandidate> out;
  out.reserve(1 + maxSavedCandidates + maxPairingCandidates + maxGuestCandidates);
  if (!set.Pair.empty()) out.push_back({SecretBytes::copyOf(set.Pair), TrustOwnPair, 0, kdfPBKDF2});
  // The limit counts positions, not accepted entries, so a secret skipped for being too short
  // still uses up its place. The same holds for the two loops below.
  for (std::size_t i = 0; i < set.Saved.size() && i < maxSavedCandidates; ++i)
    if (set.Saved[i].Secret.size() >= core::MinSavedDeviceSecretLen)
      out.push_back(
          {SecretBytes::copyOf(set.Saved[i].Secret), TrustSavedDevice, set.Saved[i].Tag, kdfHKDF});
  for (std::size_t i = 0; i < set.Pairing.size() && i < maxPairingCandidates; ++i)
    if (set.Pairing[i].Secret.size() >= core::MinSavedDeviceSecretLen)
      out.push_back({SecretBytes::copyOf(set.Pairing[i].Secret), TrustPairingPending,
                     set.Pairing[i].Tag, kdfHKDF});
  for (std::size_t i = 0; i < set.Guests.size() && i < maxGuestCandidates; ++i)
    if (!set.Guests[i].empty())
      out.push_back({SecretBytes::copyOf(set.Guests[i]), TrustGuest, 0, kdfPBKDF2});
  return out;
}

Result<SecretBytes> pinCandidate::token(ByteView salt) const {
  Result<SecretBytes> r = std::unexpected(core::Error{});
  switch (kdf) {
    case kdfPBKDF2:
      r = core::DerivePINToken(secret, salt);
      break;
    case kdfHKDF:
      r = core::DeriveSavedDeviceToken(secret, salt);
      break;
    default:
      return std::unexpected(
          Error(util::sprintf("transport: channel: unknown candidate KDF %d", kdf)));
  }
  if (!r) return std::unexpected(Error(r.error()));
  return std::move(*r);
}

// There is no kdf field on this side, so the class picks the derivation. It has to mirror
// listCandidates: HKDF for saved and pairing secrets, PBKDF2 for own-pair and guest ones.
Result<SecretBytes> clientCreds::token(ByteView salt) const {
  auto r = savedLike(cls) ? core::DeriveSavedDeviceToken(secret, salt)
                          : core::DerivePINToken(secret, salt);
  if (!r) return std::unexpected(Error(r.error()));
  return std::move(*r);
}

// Sources are tried in a fixed order: PinForEntry, which also names the class, then PinFor, then
// the configured PIN. An error from a callback is returned and does not fall through to the next
// source.
Result<clientCreds> credsFor(const ChannelConfig& cfg, const Peer& peer) {
  clientCreds c;
  c.self = identOf(cfg.Self);
  if (cfg.PinForEntry) {
    auto e = cfg.PinForEntry(peer);
    if (!e) return std::unexpected(e.error());
    SecretBytes secret(std::move(e->Secret));
    if (savedLike(e->Class) && allZero(e->ExpectDev))
      return std::unexpected(
          Error("transport: a saved-device secret without the expected device id"));
    c.cls = e->Class;
    c.wantDev = e->ExpectDev;
    // Set only for saved and pairing secrets, whose expected device id was just checked to be
    // non-zero.
    c.wantDevKnown = savedLike(e->Class);
    c.demand = e->Class == TrustOwnPair && !secret.empty();
    c.secret = std::move(secret);
    return c;
  }
  SecretBytes secret;
  if (cfg.PinFor) {
    auto s = cfg.PinFor(peer);
    if (!s) return std::unexpected(s.error());
    secret = SecretBytes(std::move(*s));
  } else {
    secret = SecretBytes::copyOf(cfg.PIN);
  }
  // Without an entry the class is inferred. A PinFor secret counts as own-pair only if the peer's
  // vault equals ours, while the configured PIN needs no such match. An empty secret, or no vault
  // of our own, always gives guest. This must be worked out before secret is moved away below.
  const bool ownPair =
      c.self.vaultKnown() && (!cfg.PinFor || peer.VaultID == c.self.vault) && !secret.empty();
  c.cls = ownPair ? TrustOwnPair : TrustGuest;
  c.demand = ownPair;
  c.secret = std::move(secret);
  return c;
}

}  // namespace velmora::transport
