#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <memory>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {

// HMAC-SHA-256 on a per-thread context whose digest is set once. Every record open derives a key,
// and OpenSSL's one-shot HKDF looks the MAC and digest up again on each call, which dominated the
// cost of listing and searching a large vault.
class Hmac {
 public:
  static Hmac* forThread() {
    Hmac& h = threadMac();
    if (!h.ctx_) h.init();
    h.used_ = true;
    return h.ctx_ ? &h : nullptr;
  }

  // HMAC(key, a || b)
  bool mac(ByteView key, ByteView a, ByteView b, std::uint8_t out[32]) {
    static const std::uint8_t none = 0;
    std::size_t n = 0;
    return EVP_MAC_init(ctx_.get(), key.empty() ? &none : key.data(), key.size(), nullptr) == 1 &&
           EVP_MAC_update(ctx_.get(), a.data(), a.size()) == 1 &&
           EVP_MAC_update(ctx_.get(), b.data(), b.size()) == 1 &&
           EVP_MAC_final(ctx_.get(), out, &n, 32) == 1 && n == 32;
  }

  // The context keeps a copy of its last key and the pad states made from it; a MAC under a zero
  // key replaces them. Threads that never derived a key are left alone.
  static void rekey() noexcept {
    Hmac& h = threadMac();
    if (!h.used_ || !h.ctx_) return;
    static const std::array<std::uint8_t, KeyLen> zeroKey{};
    std::array<std::uint8_t, KeyLen> out;
    if (!h.mac(zeroKey, {}, {}, out.data())) {
      ERR_clear_error();
      h.ctx_.reset();
    }
    h.used_ = false;
  }

  static void release() noexcept {
    rekey();
    threadMac().ctx_.reset();
  }

 private:
  static Hmac& threadMac() {
    thread_local Hmac h;
    return h;
  }
  // The context is made at first use, so a thread that never derives a key allocates nothing.
  Hmac() = default;
  void init() {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return;
    ctx_.reset(EVP_MAC_CTX_new(hmac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ && EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) ctx_.reset();
  }
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_{nullptr, EVP_MAC_CTX_free};
  bool used_ = false;
};

std::atomic<bool> scrubOn{true};

}  // namespace

// HKDF-SHA-256 (RFC 5869) for one 32-byte block: PRK = HMAC(salt, ikm), OKM = HMAC(PRK, info || 1).
// An empty salt is the same as 32 zero bytes, since HMAC pads its key with zeros.
Status hkdfDeriveTo(ByteView ikm, ByteView salt, ByteView info,
                    std::span<std::uint8_t, KeyLen> out) {
  Hmac* h = Hmac::forThread();
  if (h == nullptr) return std::unexpected(errHkdf("hkdf: HMAC-SHA-256 is unavailable"));
  std::array<std::uint8_t, KeyLen> prk;
  static const std::uint8_t one = 1;
  const bool ok = h->mac(salt, ikm, {}, prk.data()) && h->mac(prk, info, {&one, 1}, out.data());
  util::wipe(prk);
  if (!ok) {
    util::wipe(out);
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(errHkdf("%s", reason));
  }
  return {};
}

void scrubThreadCrypto() noexcept {
  if (!scrubOn.load(std::memory_order_relaxed)) return;
  Hmac::rekey();
  detail::rekeyThreadCipher();
}

void releaseThreadCrypto() noexcept {
  Hmac::release();
  detail::releaseThreadCipher();
  // OpenSSL's own state of this thread (its random generators, its error queue) is otherwise freed
  // only by the thread's exit handlers.
  OPENSSL_thread_stop();
}

void setThreadCryptoScrub(bool on) noexcept {
  scrubOn.store(on, std::memory_order_relaxed);
}

Result<SecretBytes> hkdfDerive(ByteView ikm, ByteView salt, ByteView info) {
  SecretBytes out(KeyLen);
  if (auto s = hkdfDeriveTo(ikm, salt, info, std::span<std::uint8_t, KeyLen>(out.data(), KeyLen));
      !s)
    return std::unexpected(s.error());
  return out;
}

}  // namespace velmora::core
