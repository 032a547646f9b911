// The vault file `vault.bin`: its in-memory form and the byte layout (all integers little-endian):
//
//   magic "TZRFV1\0\0" | version u32 | vault id (16) | key id (32, versions 2 and 3) |
//   M u32 | T u32 | P u32 | SaltLen u64 | password slot | recovery slot | count u64 | records
//   slot   = salt (u64 length + bytes) | nonce (12) | ciphertext (u64 length + bytes)
//   record = id (16) | revision u64 | blob (u64 length + bytes)
//
// The file holds no plaintext secret: the master key only wrapped in the two slots, every record
// only as a sealed blob. Values own their bytes (decoding copies out of the input).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/binio.hpp"
#include "core/primitives.hpp"

namespace velmora::core {

inline constexpr std::array<std::uint8_t, 8> magic{'T', 'Z', 'R', 'F', 'V', '1', 0, 0};

struct Header {
  std::array<std::uint8_t, 8> Magic = magic;
  std::uint32_t Version = FormatVersionV3;
  ID VaultID{};
  std::array<std::uint8_t, 32> KeyID{};  // SHA-256 of the secret key; zero in version 1
  ArgonParams Argon;
  bool operator==(const Header&) const = default;
};

// One unlock slot: the master key under AES-256-GCM with a key derived from the slot's secret.
struct WrappedKey {
  Bytes Salt;
  std::array<std::uint8_t, NonceLen> Nonce{};
  Bytes CT;
  bool operator==(const WrappedKey&) const = default;
};

struct UnlockBlobs {
  WrappedKey Password;
  WrappedKey Recovery;
  bool operator==(const UnlockBlobs&) const = default;
};

struct EncryptedItem {
  core::ID ID{};
  std::uint64_t Rev = 0;
  Bytes CT;
  bool operator==(const EncryptedItem&) const = default;
};

struct VaultFile {
  core::Header Header;
  UnlockBlobs Unlock;
  std::vector<EncryptedItem> Items;

  // The file image, exactly as the record holds it (no validation).
  [[nodiscard]] Bytes encode() const;
  // The same into `out`, replacing what it held: a buffer kept from one save to the next already
  // has its pages, where a fresh image of a few megabytes is faulted in page by page every time.
  void encodeInto(Bytes& out) const;
  // Parses a file image; every refusal is a Format error, checked in a fixed order.
  [[nodiscard]] static Result<VaultFile> decode(ByteView data);

  bool operator==(const VaultFile&) const = default;
};

[[nodiscard]] Status decodeWrappedKey(binReader& r, WrappedKey& slot);
void encodeWrappedKey(binWriter& w, const WrappedKey& slot);

}  // namespace velmora::core
