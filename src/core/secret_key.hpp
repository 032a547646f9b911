// The secret key (the second factor of version-2 and version-3 vaults) and the wrapping of the
// master key into unlock slots.
//
//   display form  = 52 base-32 characters over "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" (RFC 4648 bit
//                   order, no padding) in 4 groups of 13 joined by "-": 55 characters
//   key id        = SHA-256(secret key)
//   single-factor = AES-256-GCM(Argon2id(passphrase, salt), nonce, "tessary|unlock", master key)
//   two-factor    = AES-256-GCM(HKDF(Argon2id(password, salt), salt = secret key,
//                                    info = "tessary|unlock2"), nonce, "tessary|unlock2", master
//                                    key)
//
// Every function is a pure function of its arguments and may run on any thread. Keys and display
// forms handed back belong to the caller, who wipes them (`SecretBytes` does so by itself; a
// display form returned as a `std::string` needs `util::wipe`).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/primitives.hpp"
#include "core/vault_file.hpp"

namespace velmora::core {

using KeyID = std::array<std::uint8_t, 32>;

// Length of a slot's ciphertext: the 32-byte master key plus the GCM tag.
inline constexpr std::size_t WrappedKeyLen = KeyLen + TagLen;
// libargon2 refuses shorter salts; a slot carrying one cannot have come from a wrap.
inline constexpr std::size_t MinSlotSaltLen = 8;

// 32 bytes from the secure random source.
[[nodiscard]] Result<SecretBytes> GenerateSecretKey();

// The 55-character display form of a 32-byte key.
[[nodiscard]] Result<std::string> EncodeSecretKey(ByteView key);

// Upper-cases the text and drops every tab, line feed, carriage return, space, "-" and "_".
[[nodiscard]] std::string normalizeSecretKey(std::string_view text);

// The 32 bytes of a typed display form: any case, separators and the white space above anywhere.
[[nodiscard]] Result<SecretBytes> DecodeSecretKey(std::string_view text);

[[nodiscard]] Result<KeyID> secretKeyID(ByteView secretKey);
// Constant time over the 32 bytes; a key of the wrong length is simply no match.
[[nodiscard]] bool secretKeyMatchesKeyID(ByteView secretKey, ByteView keyID) noexcept;

// Single-factor slot: the 48-byte ciphertext, and back to a new 32-byte master key.
[[nodiscard]] Result<Bytes> wrapMasterKey(ByteView masterKey, ByteView passphrase, ByteView salt,
                                          const ArgonParams& params, ByteView nonce);
[[nodiscard]] Result<SecretBytes> unwrapMasterKey(ByteView ciphertext, ByteView passphrase,
                                                  ByteView salt, const ArgonParams& params,
                                                  ByteView nonce);

// Two-factor slot key, and the slot built on it.
[[nodiscard]] Result<SecretBytes> wrapKeyTwoFactor(ByteView password, ByteView secretKey,
                                                   ByteView salt, const ArgonParams& params);
[[nodiscard]] Result<Bytes> wrapMasterKeyTwoFactor(ByteView masterKey, ByteView password,
                                                   ByteView secretKey, ByteView salt,
                                                   const ArgonParams& params, ByteView nonce);
[[nodiscard]] Result<SecretBytes> unwrapMasterKeyTwoFactor(ByteView ciphertext, ByteView password,
                                                           ByteView secretKey, ByteView salt,
                                                           const ArgonParams& params,
                                                           ByteView nonce);

// A fresh slot: a new salt of `params.SaltLen` bytes, a new nonce and the wrap of the master key.
[[nodiscard]] Result<WrappedKey> newSlot(ByteView masterKey, ByteView passphrase,
                                         const ArgonParams& params);
[[nodiscard]] Result<WrappedKey> newSlotTwoFactor(ByteView masterKey, ByteView password,
                                                  ByteView secretKey, const ArgonParams& params);

}  // namespace velmora::core
