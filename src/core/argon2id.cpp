/*
 * Turns a password and salt into a key of KeyLen bytes with Argon2id, run by libargon2. The plain
 * entry forwards to the keyed one with an empty secret and empty associated data, and the keyed
 * one checks the costs, counts the run, fills the library's context and hands the result to a
 * length check. Parameter validation applies the same cost limits without deriving anything, but
 * answers with Format errors where the derivation answers with Kdf errors, and it alone checks the
 * salt length.
 */
#include <argon2.h>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {
// Shared by all threads. Relaxed order is enough because the number guards no other data.
std::atomic<std::uint64_t> g_argonRuns{0};
}

Status ArgonParams::validate() const {
  if (M == 0 || M > MaxMCost) return std::unexpected(errFormat("m_cost out of range: %u", M));
  if (T == 0 || T > MaxTCost) return std::unexpected(errFormat("t_cost out of range: %u", T));
  if (P == 0 || P > MaxPCost) return std::unexpected(errFormat("p_cost out of range: %u", P));
  // Argon2 needs at least 8 memory blocks per lane: with P = 4, M = 32 passes and M = 31 is
  // refused. The product is taken in 64 bits so that it cannot wrap.
  if (static_cast<std::uint64_t>(M) < 8ull * P)
    return std::unexpected(errFormat("m_cost < 8*p_cost: %u < 8*%u", M, P));
  if (SaltLen < 8 || SaltLen > MaxSaltLen)
    return std::unexpected(
        errFormat("salt_len out of range: %llu", static_cast<unsigned long long>(SaltLen)));
  return {};
}

Result<SecretBytes> argon2id(ByteView password, ByteView salt, const ArgonParams& p) {
  return detail::argon2idKeyed(password, salt, {}, {}, p);
}

Result<SecretBytes> detail::argon2idKeyed(ByteView password, ByteView salt, ByteView secret,
                                          ByteView ad, const ArgonParams& p) {
  // The ceilings come before any work: a stored header must not be able to demand more.
  if (p.M > MaxMCost)
    return std::unexpected(errKdf("m_cost above the ceiling: %u > %u", p.M, MaxMCost));
  if (p.T > MaxTCost)
    return std::unexpected(errKdf("t_cost above the ceiling: %u > %u", p.T, MaxTCost));
  if (p.P > MaxPCost)
    return std::unexpected(errKdf("p_cost above the ceiling: %u > %u", p.P, MaxPCost));
  if (p.T == 0) return std::unexpected(errKdf("t_cost out of range: %u", p.T));
  // Must come before the memory check: with P = 0 that check would compare against 0 and let any M
  // pass, even 0.
  if (p.P == 0) return std::unexpected(errKdf("p_cost out of range: %u", p.P));
  if (static_cast<std::uint64_t>(p.M) < 8ull * p.P)
    return std::unexpected(errKdf("m_cost < 8*p_cost: %u < 8*%u", p.M, p.P));

  // Counted after the checks and before the work, so refused parameters leave the count alone
  // while a run that fails in the library still adds to it.
  g_argonRuns.fetch_add(1, std::memory_order_relaxed);
  SecretBytes key(KeyLen);
  // libargon2 takes non-const pointers but only reads the inputs.
  auto in = [](ByteView b) { return const_cast<std::uint8_t*>(b.data()); };
  // Zeroed first, which leaves the allocator callbacks null and the flags at their default, so
  // libargon2 uses its own allocation.
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = in(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = in(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = in(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = in(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = p.T;
  ctx.m_cost = p.M;
  ctx.lanes = p.P;
  // Lanes are part of the computation and change the key; threads only decide how many lanes are
  // worked on at once.
  ctx.threads = p.P;
  // The version is hashed in, so another value here would give different keys for the same
  // password and salt.
  ctx.version = ARGON2_VERSION_13;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(errKdf("argon2: %s", argon2_error_message(rc)));
  return checkDerivedKey(std::move(key));
}

Result<SecretBytes> detail::checkDerivedKey(SecretBytes key) {
  if (key.size() != KeyLen)
    return std::unexpected(errKdf("argon2 returned a key of the wrong length"));
  return key;
}

std::uint64_t argon2idRunCount() noexcept {
  return g_argonRuns.load(std::memory_order_relaxed);
}

}  // namespace velmora::core
