// The vault core's floor: constants, domain-separation labels and the cryptographic primitives
// every key, slot, record blob and envelope is built from.
//
//   sealed box = nonce (12) || AES-256-GCM ciphertext || tag (16)     -- always plaintext + 28
//   bytes
//
// Every function here is free of shared mutable state (bar `DefaultArgonParams`, which tests and
// start-up set before use) and may run on any thread. Keys are returned as `SecretBytes`, which
// wipe themselves; callers own what they get.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "util/bytes.hpp"

namespace velmora::core {

using util::Bytes;
using util::ByteView;
using util::SecretBytes;
using ID = std::array<std::uint8_t, 16>;

inline constexpr std::size_t KeyLen = 32;
inline constexpr std::size_t NonceLen = 12;
inline constexpr std::size_t TagLen = 16;
inline constexpr std::size_t BoxOverhead = NonceLen + TagLen;
inline constexpr std::uint32_t MaxMCost = 1048576;
inline constexpr std::uint32_t MaxTCost = 32;
inline constexpr std::uint32_t MaxPCost = 16;
inline constexpr std::uint64_t MaxSaltLen = 64;
inline constexpr std::size_t MaxVaultLen = 67108864;
inline constexpr std::uint32_t FormatVersion = 1;
inline constexpr std::uint32_t FormatVersionV2 = 2;
inline constexpr std::uint32_t FormatVersionV3 = 3;
inline constexpr std::size_t SecretKeyChars = 52;
inline constexpr std::size_t secretKeyGroups = 4;
inline constexpr std::size_t secretKeyGroupLen = 13;
inline constexpr std::size_t MinSavedDeviceSecretLen = 13;
inline constexpr std::uint32_t pinKDFIterations = 600000;
inline constexpr std::size_t SyncMACLen = 32;
inline constexpr std::size_t macLen = 32;

inline constexpr std::uint32_t DefaultMCost = 65536;
inline constexpr std::uint32_t DefaultTCost = 3;
inline constexpr std::uint32_t DefaultPCost = 4;
inline constexpr std::uint64_t DefaultSaltLen = 16;

// Domain-separation labels; each has exactly one role.
inline constexpr std::string_view infoUnlock = "tessary|unlock";
inline constexpr std::string_view infoUnlock2 = "tessary|unlock2";
inline constexpr std::string_view infoItemKey = "tessary|item";
inline constexpr std::string_view infoTokenKey = "tessary|token";
inline constexpr std::string_view infoGateway = "tessary|gateway";
inline constexpr std::string_view infoSessionKey = "tessary|session";
inline constexpr std::string_view infoSyncKey = "tessary|sync";
inline constexpr std::string_view infoRecordMAC = "tessary|sync-record-mac";
inline constexpr std::string_view infoTombstoneMAC = "tessary|sync-tombstone-mac";
inline constexpr std::string_view infoPINToken = "tessary|pin-token";
inline constexpr std::string_view infoTrustRegistry = "tessary|saved-devices";
inline constexpr std::string_view infoSavedDeviceToken = "tessary|saved-device-token";
inline constexpr std::string_view infoUsageIndex = "tessary|usage-index";

// The Argon2id cost record stored in vault headers and bootstrap documents.
struct ArgonParams {
  std::uint32_t M = DefaultMCost;  // memory, KiB
  std::uint32_t T = DefaultTCost;  // passes
  std::uint32_t P = DefaultPCost;  // lanes
  std::uint64_t SaltLen = DefaultSaltLen;

  bool operator==(const ArgonParams&) const = default;
  // Checks a stored record against the accepted ranges (Format errors).
  [[nodiscard]] Status validate() const;
};

// The parameters new vaults take. Start-up leaves the defaults; tests lower them.
inline ArgonParams DefaultArgonParams{};

// --- AES-256-GCM -------------------------------------------------------------------------------
// Ciphertext followed by the tag; the caller supplies the nonce.
[[nodiscard]] Result<Bytes> aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext);
[[nodiscard]] Result<SecretBytes> aeadOpen(ByteView key, ByteView nonce, ByteView ad,
                                           ByteView ciphertext);
// The same, into caller memory, so a stream can reuse one buffer per message. `out` holds exactly
// plaintext.size() + TagLen bytes (seal) or ciphertext.size() - TagLen (open) and may be the input
// itself (in place) but must not otherwise overlap it. A failed open wipes `out`.
[[nodiscard]] Status aeadSealTo(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext,
                                std::span<std::uint8_t> out);
[[nodiscard]] Status aeadOpenTo(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext,
                                std::span<std::uint8_t> out);
// The sealed box: a fresh nonce, then aeadSeal's output.
[[nodiscard]] Result<Bytes> sealBox(ByteView key, ByteView ad, ByteView plaintext);
// Opens a sealed box; a box shorter than nonce + tag fails like a bad tag.
[[nodiscard]] Result<SecretBytes> openBox(ByteView key, ByteView ad, ByteView box);
// The same into caller memory of exactly box.size() - BoxOverhead bytes (a short box fails first).
[[nodiscard]] Status openBoxTo(ByteView key, ByteView ad, ByteView box,
                               std::span<std::uint8_t> out);
// How many boxes this process has tried to open; tests read it to prove what a lookup decrypted.
[[nodiscard]] std::uint64_t boxOpenCount() noexcept;

// --- Random source -----------------------------------------------------------------------------
[[nodiscard]] Result<Bytes> randomBytes(std::size_t n);
[[nodiscard]] Result<std::array<std::uint8_t, NonceLen>> randomNonce();
[[nodiscard]] Result<ID> random16();

// --- Key derivation ----------------------------------------------------------------------------
// Argon2id (v0x13) with 32 bytes of output; the costs are re-checked against the ceilings first.
[[nodiscard]] Result<SecretBytes> argon2id(ByteView password, ByteView salt, const ArgonParams& p);
namespace detail {
// Argon2id with the optional secret and associated data inputs, which the system never uses; kept
// so the published test vectors can be checked through the same code path.
[[nodiscard]] Result<SecretBytes> argon2idKeyed(ByteView password, ByteView salt, ByteView secret,
                                                ByteView ad, const ArgonParams& p);
// A derived key as it leaves Argon2id: anything but 32 bytes is refused (code ErrCodeKdf) and
// wiped.
[[nodiscard]] Result<SecretBytes> checkDerivedKey(SecretBytes key);
}  // namespace detail
// How many Argon2id derivations this process has run; tests read it to prove a path skipped one.
[[nodiscard]] std::uint64_t argon2idRunCount() noexcept;
// HKDF-SHA-256, extract then expand, 32 bytes of output.
[[nodiscard]] Result<SecretBytes> hkdfDerive(ByteView ikm, ByteView salt, ByteView info);
// The same into caller memory, for loops that derive many keys; `out` is wiped on failure.
[[nodiscard]] Status hkdfDeriveTo(ByteView ikm, ByteView salt, ByteView info,
                                  std::span<std::uint8_t, KeyLen> out);

// --- Per-thread crypto contexts ----------------------------------------------------------------
// AES-GCM and HMAC keep one reused OpenSSL context per thread, and a context holds its last key.
// This re-keys the calling thread's contexts with a dummy key, so no key used before outlives the
// operation: every public vault operation ends with it, and so does every block of a parallel pass
// on the thread that ran it. Cheap when the thread has not used them since.
void scrubThreadCrypto() noexcept;
// Benchmarks compare runs with and without the re-keying; everything else leaves it on.
void setThreadCryptoScrub(bool on) noexcept;
// Calls scrubThreadCrypto when its scope ends: `const ThreadCryptoScrub scrub;` first in a method.
struct ThreadCryptoScrub {
  ThreadCryptoScrub() = default;
  ThreadCryptoScrub(const ThreadCryptoScrub&) = delete;
  ThreadCryptoScrub& operator=(const ThreadCryptoScrub&) = delete;
  ~ThreadCryptoScrub() { scrubThreadCrypto(); }
};
// Scrubs and frees the calling thread's contexts and OpenSSL's own state of the thread. A detached
// worker calls this last, before it reports itself ended: its thread-exit handlers may run only
// after the process is gone, leaving them unfreed.
void releaseThreadCrypto() noexcept;
namespace detail {
void rekeyThreadCipher() noexcept;
void releaseThreadCipher() noexcept;
}  // namespace detail

// --- Records -----------------------------------------------------------------------------------
// Record id followed by the revision, big-endian: associated data of record blobs and envelopes.
[[nodiscard]] std::array<std::uint8_t, 24> canon(const ID& id, std::uint64_t rev) noexcept;

// Zeroes a byte string in place; never optimised away.
inline void Wipe(std::span<std::uint8_t> b) noexcept {
  util::wipe(b);
}

}  // namespace velmora::core
