// HMAC_CTX is marked deprecated in OpenSSL 3 in favour of EVP_MAC, which wraps it (see Hmac).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <memory>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {

// HMAC-SHA-256 on a per-thread context. Every record open derives a key with two HMACs under keys
// of their own (the record id, then the extracted key), so no keyed state can be prepared ahead.
// What is kept is everything else: the digest, fetched once for the process, and the context with
// its three digest states, made once per thread. OpenSSL's EVP_MAC layer on top of the same HMAC
// copies each key into a fresh allocation and looks the output size up as a parameter on every
// MAC, which was a third of deriving a record key.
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
    unsigned int n = 0;
    return HMAC_Init_ex(ctx_.get(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
                        sha256(), nullptr) == 1 &&
           HMAC_Update(ctx_.get(), a.data(), a.size()) == 1 &&
           HMAC_Update(ctx_.get(), b.data(), b.size()) == 1 &&
           HMAC_Final(ctx_.get(), out, &n) == 1 && n == 32;
  }

  // The context keeps the pad states made from its last key and the state of its last message;
  // a MAC under a zero key replaces them. Threads that never derived a key are left alone.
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
  static const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  // The context is made at first use, so a thread that never derives a key allocates nothing.
  Hmac() = default;
  void init() {
    if (sha256() != nullptr) ctx_.reset(HMAC_CTX_new());
  }
  std::unique_ptr<HMAC_CTX, decltype(&HMAC_CTX_free)> ctx_{nullptr, HMAC_CTX_free};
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
