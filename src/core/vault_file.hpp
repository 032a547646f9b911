// The vault file `vault.bin`: its in-memory form and the byte layout (all integers little-endian):
//
//   magic "TZRFV1\0\0" | version u32 | vault id (16) | key id (32, versions 2 and 3) |
//   M u32 | T u32 | P u32 | SaltLen u64 | password slot | recovery slot | count u64 | records
//   slot   = salt (u64 length + bytes) | nonce (12) | ciphertext (u64 length + bytes)
//   record = id (16) | revision u64 | blob (u64 length + bytes)
//
// The file holds no plaintext secret: the master key only wrapped in the two slots, every record
// only as a sealed blob. Values own their bytes, bar the record blobs: decoding keeps the file's
// image once and lets every blob view its part of it (see SealedBlob).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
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

// A record's sealed blob, immutable once made. Opening a vault of 10,000 records used to copy
// every blob into an allocation of its own; a decoded blob is instead a view of the file's one
// image, which stays alive while any blob of it does. A blob made from bytes (an edit, a pulled
// record) owns them. Copies share the bytes. Ciphertext only, so nothing here needs wiping.
class SealedBlob {
 public:
  SealedBlob() = default;
  // Takes the bytes over; implicit, so a fresh seal is assigned as it was to a byte vector.
  SealedBlob(Bytes owned)  // NOLINT(google-explicit-constructor)
      : SealedBlob(std::make_shared<const Bytes>(std::move(owned))) {}
  // The part `within` of `image`, which it must lie in.
  SealedBlob(std::shared_ptr<const Bytes> image, ByteView within)
      : bytes_(std::move(image)), view_(within) {}

  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const std::uint8_t* begin() const noexcept { return view_.data(); }
  const std::uint8_t* end() const noexcept { return view_.data() + view_.size(); }

  friend bool operator==(const SealedBlob& a, const SealedBlob& b) noexcept {
    return std::ranges::equal(a.view_, b.view_);
  }
  friend bool operator==(const SealedBlob& a, const Bytes& b) noexcept {
    return std::ranges::equal(a.view_, b);
  }

 private:
  explicit SealedBlob(std::shared_ptr<const Bytes> owned)
      : bytes_(std::move(owned)), view_(*bytes_) {}
  std::shared_ptr<const Bytes> bytes_;
  ByteView view_;
};

struct EncryptedItem {
  core::ID ID{};
  std::uint64_t Rev = 0;
  SealedBlob CT;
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
  // Parses a file image; every refusal is a Format error, checked in a fixed order. The record
  // blobs view a copy of `data` made once.
  [[nodiscard]] static Result<VaultFile> decode(ByteView data);
  // The same, keeping `image` itself for the blobs to view: no copy at all.
  [[nodiscard]] static Result<VaultFile> decode(Bytes&& image);

  bool operator==(const VaultFile&) const = default;
};

[[nodiscard]] Status decodeWrappedKey(binReader& r, WrappedKey& slot);
void encodeWrappedKey(binWriter& w, const WrappedKey& slot);

}  // namespace velmora::core
