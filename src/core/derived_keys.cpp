/*
 * Derives single-purpose keys from a vault's master key and uses two of them to authenticate
 * records and deletions with HMAC-SHA256. The free functions take the master key as an argument;
 * the Vault methods fetch it themselves under the vault's lock. A MAC is made by building a
 * fixed-size message, deriving the key for its label in withMacKey, and running the HMAC while
 * that key exists. The verifying methods compute the expected MAC the same way and compare.
 */
#include "core/derived_keys.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>

#include "core/vault.hpp"
#include "util/strfmt.hpp"

namespace velmora::core {
namespace {

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  // SHA-256 over a memory buffer cannot fail short of an allocation failure in OpenSSL.
  (void)EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The info label is what separates the keys: the same master key and vault id give a different key
// for each label. The what text is used only in the error message.
Result<SecretBytes> deriveFromMaster(ByteView masterKey, const ID& vaultID, std::string_view info,
                                     const char* what) {
  const ThreadCryptoScrub scrub;
  if (masterKey.size() != KeyLen)
    return std::unexpected(errCrypto("%s: invalid master key length %zu", what, masterKey.size()));
  return hkdfDerive(masterKey, vaultID, util::asBytes(info));
}

}  // namespace

Result<SecretBytes> DeriveSyncToken(ByteView masterKey, const ID& vaultID) {
  return deriveFromMaster(masterKey, vaultID, infoSyncKey, "sync token");
}

Result<SecretBytes> DeriveTrustRegistryKey(ByteView masterKey, const ID& vaultID) {
  return deriveFromMaster(masterKey, vaultID, infoTrustRegistry, "trust registry key");
}

Result<SecretBytes> DeriveUsageKey(ByteView masterKey, const ID& vaultID) {
  return deriveFromMaster(masterKey, vaultID, infoUsageIndex, "usage index key");
}

// Gives 64 hex characters, so the token can be identified without being shown.
std::string SyncTokenHashHex(ByteView token) {
  return util::hexOf(sha256(token));
}

// Layout: 24 bytes of id and revision, then the 32-byte SHA-256 of the blob, 56 in all. Each part
// has a fixed size, so no separators are needed and two different inputs cannot run together into
// the same bytes.
std::array<std::uint8_t, 56> recordMACMessage(const ID& id, std::uint64_t rev, ByteView blob) {
  std::array<std::uint8_t, 56> msg{};
  const auto head = canon(id, rev);
  const auto digest = sha256(blob);
  std::copy(head.begin(), head.end(), msg.begin());
  std::copy(digest.begin(), digest.end(), msg.begin() + head.size());
  return msg;
}

std::array<std::uint8_t, SyncMACLen> hmacSHA256(ByteView key, ByteView message) {
  std::array<std::uint8_t, SyncMACLen> out{};
  // An empty view may hold a null pointer, so the address of this byte is passed in its place. The
  // length passed is still 0, so the byte itself is never part of the input.
  static const std::uint8_t none = 0;
  unsigned int n = 0;
  (void)HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
             message.empty() ? &none : message.data(), message.size(), out.data(), &n);
  return out;
}

// --- Vault methods ------------------------------------------------------------------------------

template <class Compute>
auto Vault::withMacKey(std::string_view label, Compute&& compute) const
    -> Result<std::invoke_result_t<Compute, ByteView>> {
  // Held until compute returns, so the master key cannot be replaced by a writer in the middle of
  // the derivation. Callers must not hold mu already, and compute must not take it.
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  // The key lives only for this call; SecretBytes wipes it on the way out.
  auto key = hkdfDerive(*mk, file.Header.VaultID, util::asBytes(label));
  if (!key) return std::unexpected(key.error());
  // The result has to own its data, because the key is wiped on return; both callers return an
  // array by value.
  return compute(ByteView(*key));
}

Result<std::array<std::uint8_t, SyncMACLen>> Vault::recordMAC(std::string_view label, const ID& id,
                                                              std::uint64_t rev,
                                                              ByteView blob) const {
  // Built before withMacKey takes the lock, so hashing a large blob does not hold up writers.
  const auto msg = recordMACMessage(id, rev, blob);
  return withMacKey(label, [&](ByteView key) { return hmacSHA256(key, msg); });
}

Result<std::array<std::uint8_t, SyncMACLen>> Vault::tombstoneMAC(std::string_view label,
                                                                 const ID& id,
                                                                 std::uint64_t rev) const {
  // A deletion has no blob, so the message is just the 24 bytes of id and revision. Covering the
  // revision ties the MAC to one deletion, and it does not fit a later one of the same record.
  const auto msg = canon(id, rev);
  return withMacKey(label, [&](ByteView key) { return hmacSHA256(key, msg); });
}

Result<std::array<std::uint8_t, SyncMACLen>> Vault::RecordMAC(const ID& id, std::uint64_t rev,
                                                              ByteView blob) const {
  const ThreadCryptoScrub scrub;
  return recordMAC(infoRecordMAC, id, rev, blob);
}

Result<std::array<std::uint8_t, SyncMACLen>> Vault::TombstoneMAC(const ID& id,
                                                                 std::uint64_t rev) const {
  const ThreadCryptoScrub scrub;
  return tombstoneMAC(infoTombstoneMAC, id, rev);
}

Status Vault::VerifyRecordMAC(const ID& id, std::uint64_t rev, ByteView blob, ByteView mac) const {
  const ThreadCryptoScrub scrub;
  auto want = RecordMAC(id, rev, blob);
  // A failure to compute the MAC is passed on as it is, so a MAC error from here means a real
  // mismatch.
  if (!want) return std::unexpected(want.error());
  // Compared in constant time, so the duration does not tell how many leading bytes were right.
  if (!util::constantTimeEqual(*want, mac))
    return std::unexpected(errMAC(
        "mac: the record MAC does not match - record %s revision %llu is forged or corrupted",
        util::hexOf(id).c_str(), static_cast<unsigned long long>(rev)));
  return {};
}

Status Vault::VerifyTombstoneMAC(const ID& id, std::uint64_t rev, ByteView mac) const {
  const ThreadCryptoScrub scrub;
  auto want = TombstoneMAC(id, rev);
  if (!want) return std::unexpected(want.error());
  // The id and revision in the message are the ones the caller asked about, not values read from
  // the MAC.
  if (!util::constantTimeEqual(*want, mac))
    return std::unexpected(
        errMAC("mac: the tombstone MAC does not match - deletion of record %s revision %llu is "
               "forged",
               util::hexOf(id).c_str(), static_cast<unsigned long long>(rev)));
  return {};
}

}  // namespace velmora::core
