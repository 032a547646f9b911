#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {

// The wording of Go's crypto/cipher failures, which the texts of this layer embed.
constexpr const char* kOpenFailed = "cipher: message authentication failed";
// OpenSSL takes int lengths.
constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max() - TagLen;

int toInt(std::size_t n) {
  return static_cast<int>(n);
}

// One cipher context per thread, re-keyed for each message: fetching the cipher and allocating a
// context per record was a large share of opening a big vault.
struct ThreadCipher {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{nullptr, EVP_CIPHER_CTX_free};
  bool ready = false;
};
thread_local ThreadCipher threadCipher;

EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return gcm;
}

EVP_CIPHER_CTX* threadCtx() {
  ThreadCipher& t = threadCipher;
  if (gcmCipher() == nullptr) return nullptr;
  if (!t.ctx) t.ctx.reset(EVP_CIPHER_CTX_new());
  if (!t.ctx) return nullptr;
  if (!t.ready)
    t.ready = EVP_CipherInit_ex2(t.ctx.get(), gcmCipher(), nullptr, nullptr, 1, nullptr) == 1;
  return t.ready ? t.ctx.get() : nullptr;
}

Status checkSizes(ByteView key, ByteView nonce) {
  if (key.size() != KeyLen)
    return std::unexpected(errCrypto("aes: crypto/aes: invalid key size %zu", key.size()));
  if (nonce.size() != NonceLen)
    return std::unexpected(errCrypto("gcm: incorrect nonce length given to GCM"));
  return {};
}

// Encrypts into out, which has room for plaintext.size() + TagLen bytes.
Status sealInto(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (auto s = checkSizes(key, nonce); !s) return s;
  if (plaintext.size() > kMaxChunk || ad.size() > kMaxChunk)
    return std::unexpected(errCrypto("gcm: message too large for GCM"));
  EVP_CIPHER_CTX* ctx = threadCtx();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1)
    return std::unexpected(errCrypto("gcm: cipher setup failed"));
  int len = 0;
  bool ok = ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), toInt(ad.size())) == 1;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), toInt(plaintext.size())) == 1;
    written = len;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TagLen, out + plaintext.size()) == 1;
  if (!ok) {
    // Only a failure queues errors; clearing on every record was a measurable share of a scan.
    ERR_clear_error();
    return std::unexpected(errCrypto("gcm: seal failed"));
  }
  return {};
}

// Every check of an open but the output's; the plaintext length when they pass.
Result<std::size_t> openLength(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext) {
  if (auto s = checkSizes(key, nonce); !s) return std::unexpected(s.error());
  if (ciphertext.size() < TagLen || ciphertext.size() > kMaxChunk + TagLen || ad.size() > kMaxChunk)
    return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  return ciphertext.size() - TagLen;
}

// Decrypts into out, which has room for the openLength bytes; a bad tag leaves out wiped, since
// what was written there is unauthenticated.
Status openInto(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  const std::size_t n = ciphertext.size() - TagLen;
  EVP_CIPHER_CTX* ctx = threadCtx();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1)
    return std::unexpected(errCrypto("gcm: cipher setup failed"));
  int len = 0;
  bool ok = ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), toInt(ad.size())) == 1;
  int written = 0;
  if (ok && n != 0) {
    ok = EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), toInt(n)) == 1;
    written = len;
  }
  // The tag is only read by OpenSSL; the const_cast does not let it write.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TagLen,
                                 const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out + written, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    util::wipe(out, n);
    return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  }
  return {};
}

Status checkOut(std::size_t have, std::size_t want) {
  if (have != want)
    return std::unexpected(errCrypto("gcm: output buffer of %zu bytes, want %zu", have, want));
  return {};
}

}  // namespace

namespace detail {

// The context keeps the key schedule, the GHASH key and the last block's counter and hash state;
// one message of zeros under a zero key overwrites all of them.
void rekeyThreadCipher() noexcept {
  ThreadCipher& t = threadCipher;
  if (!t.ready) return;
  static const std::array<std::uint8_t, KeyLen> zeroKey{};
  static const std::array<std::uint8_t, NonceLen> zeroNonce{};
  std::array<std::uint8_t, 16> block{};
  std::array<std::uint8_t, TagLen> tag{};
  int len = 0;
  const bool ok =
      EVP_CipherInit_ex2(t.ctx.get(), nullptr, zeroKey.data(), zeroNonce.data(), 1, nullptr) == 1 &&
      EVP_EncryptUpdate(t.ctx.get(), block.data(), &len, block.data(), toInt(block.size())) == 1 &&
      EVP_EncryptFinal_ex(t.ctx.get(), block.data(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(t.ctx.get(), EVP_CTRL_GCM_GET_TAG, TagLen, tag.data()) == 1;
  if (!ok) {
    // A context that cannot be re-keyed is dropped; the next message makes a new one.
    ERR_clear_error();
    t.ctx.reset();
    t.ready = false;
  }
}

void releaseThreadCipher() noexcept {
  rekeyThreadCipher();
  threadCipher.ctx.reset();
  threadCipher.ready = false;
}

}  // namespace detail

Result<Bytes> aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext) {
  Bytes out(plaintext.size() + TagLen);
  if (auto s = sealInto(key, nonce, ad, plaintext, out.data()); !s)
    return std::unexpected(s.error());
  return out;
}

Status aeadSealTo(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext,
                  std::span<std::uint8_t> out) {
  if (auto s = checkOut(out.size(), plaintext.size() + TagLen); !s) return s;
  return sealInto(key, nonce, ad, plaintext, out.data());
}

Result<SecretBytes> aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext) {
  auto n = openLength(key, nonce, ad, ciphertext);
  if (!n) return std::unexpected(n.error());
  SecretBytes out(*n);
  if (auto s = openInto(key, nonce, ad, ciphertext, out.data()); !s)
    return std::unexpected(s.error());
  return out;
}

Status aeadOpenTo(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext,
                  std::span<std::uint8_t> out) {
  auto n = openLength(key, nonce, ad, ciphertext);
  if (!n) return std::unexpected(n.error());
  if (auto s = checkOut(out.size(), *n); !s) return s;
  return openInto(key, nonce, ad, ciphertext, out.data());
}

Result<Bytes> sealBox(ByteView key, ByteView ad, ByteView plaintext) {
  auto nonce = randomNonce();
  if (!nonce) return std::unexpected(nonce.error());
  Bytes box(NonceLen + plaintext.size() + TagLen);
  std::copy(nonce->begin(), nonce->end(), box.begin());
  if (auto s = sealInto(key, *nonce, ad, plaintext, box.data() + NonceLen); !s)
    return std::unexpected(s.error());
  return box;
}

namespace {

// Opens are counted in per-thread slots, each on a cache line of its own: a scan opens records on
// several threads at once, and one counter written by all of them (next to the cipher and digest
// pointers every open reads) made each open wait for that line to come back from another core.
struct alignas(64) OpenCountSlot {
  std::atomic<std::uint64_t> n{0};
};
constexpr std::size_t kOpenCountSlots = 16;
OpenCountSlot g_boxOpens[kOpenCountSlots];
std::atomic<std::size_t> g_nextOpenSlot{0};

void countBoxOpen() noexcept {
  thread_local const std::size_t slot =
      g_nextOpenSlot.fetch_add(1, std::memory_order_relaxed) % kOpenCountSlots;
  g_boxOpens[slot].n.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t boxOpenCount() noexcept {
  std::uint64_t total = 0;
  for (const OpenCountSlot& s : g_boxOpens) total += s.n.load(std::memory_order_relaxed);
  return total;
}

Result<SecretBytes> openBox(ByteView key, ByteView ad, ByteView box) {
  countBoxOpen();
  if (box.size() < BoxOverhead) return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  return aeadOpen(key, box.first(NonceLen), ad, box.subspan(NonceLen));
}

Status openBoxTo(ByteView key, ByteView ad, ByteView box, std::span<std::uint8_t> out) {
  countBoxOpen();
  if (box.size() < BoxOverhead) return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  return aeadOpenTo(key, box.first(NonceLen), ad, box.subspan(NonceLen), out);
}

}  // namespace velmora::core
