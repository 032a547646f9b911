// The bootstrap document: what a second device needs to open a vault's master key with the
// user's password and secret key, fetched from the sync server when it joins. It carries the
// Argon2id parameters, the key id and the two-factor password slot; no record, no recovery slot
// and no vault id (that travels in the join code).
//
//   {"argon":{"m":65536,"t":3,"p":4,"salt_len":16},"key_id":"<64 hex>",
//    "password":{"salt":"<std base64>","nonce":"<24 hex>","ct":"<std base64 of 48 bytes>"}}
//
// Compact, members in exactly this order. The reader is strict: every refusal is a Format error
// naming the first member that is wrong, so a damaged document is told apart from a wrong
// password (Unlock). `Vault::BootstrapJSON` (vault.hpp) writes a vault's document.
//
// Thread safety: plain values and pure functions. Ownership: the master key `UnwrapMasterKey`
// returns belongs to the caller (`SecretBytes` wipes it).
#pragma once

#include <memory>

#include "core/vault.hpp"

namespace velmora::core {

struct Bootstrap {
  ArgonParams Argon;
  std::array<std::uint8_t, 32> KeyID{};  // SHA-256 of the secret key
  WrappedKey Password;                   // the two-factor password slot

  // Whether `secretKey` is the key the document's key id names (constant time).
  [[nodiscard]] bool SecretKeyMatches(ByteView secretKey) const noexcept;
  // The master key behind the password slot. A secret key that does not match fails with
  // ErrUnlock before any Argon2id run; a wrong password fails with ErrUnlock after one.
  [[nodiscard]] Result<SecretBytes> UnwrapMasterKey(ByteView password, ByteView secretKey) const;

  bool operator==(const Bootstrap&) const = default;
};

// The document's bytes as laid out above.
[[nodiscard]] Result<Bytes> marshalBootstrap(const Bootstrap& b);
// The strict reader; Format errors "bootstrap: ..." (or the parameter check's own).
[[nodiscard]] Result<Bootstrap> ParseBootstrap(ByteView data);
// An empty, locked version-3 vault over the document, with an empty recovery slot (so recovery
// never opens it). Null → Format "bootstrap: empty blob".
[[nodiscard]] Result<std::unique_ptr<Vault>> NewVaultFromBootstrap(const Bootstrap* b,
                                                                   const ID& vaultID);

}  // namespace velmora::core
