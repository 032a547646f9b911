// Keys and tokens that follow from the vault's keys without being stored, and the record MACs that
// sign what sync pushes.
//
//   sync token / saved-device registry key / usage-index key
//       = HKDF-SHA-256(master key, salt = vault id, info = "tessary|sync" / "|saved-devices" /
//         "|usage-index")
//   record MAC    = HMAC-SHA-256(K_rec,  id (16) | rev u64 BE | SHA-256(blob as stored))
//   tombstone MAC = HMAC-SHA-256(K_tomb, id (16) | rev u64 BE)
//   K_rec, K_tomb = HKDF-SHA-256(master key, vault id, "tessary|sync-record-mac" /
//                   "tessary|sync-tombstone-mac"), derived afresh per call and wiped after it
//
// The MACs need the master key and are methods of `Vault` (vault.hpp); the PIN and saved-device
// tokens live in peer_keys.hpp. Thread safety: pure functions. Ownership: the caller owns every
// 32-byte result (`SecretBytes` wipes itself).
#pragma once

#include <array>
#include <string>

#include "core/primitives.hpp"

namespace velmora::core {

[[nodiscard]] Result<SecretBytes> DeriveSyncToken(ByteView masterKey, const ID& vaultID);
[[nodiscard]] Result<SecretBytes> DeriveTrustRegistryKey(ByteView masterKey, const ID& vaultID);
[[nodiscard]] Result<SecretBytes> DeriveUsageKey(ByteView masterKey, const ID& vaultID);

// SHA-256 of the token in lower-case hexadecimal: what the sync server stores in its place.
[[nodiscard]] std::string SyncTokenHashHex(ByteView token);

// The 56 bytes a record MAC signs.
[[nodiscard]] std::array<std::uint8_t, 56> recordMACMessage(const ID& id, std::uint64_t rev,
                                                            ByteView blob);
[[nodiscard]] std::array<std::uint8_t, SyncMACLen> hmacSHA256(ByteView key, ByteView message);

}  // namespace velmora::core
