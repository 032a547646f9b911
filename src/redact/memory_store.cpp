/*
 * Keeps token mappings in memory under one mutex, reachable by short hash and by the digest of
 * their plaintext; lookups hand out copies, so nothing a caller holds points into the maps.
 */
#include "redact/redact.hpp"

namespace velmora::redact {

std::expected<void, util::Error> MemoryTokenStore::AddMapping(const TokenMapping& m) {
  const Digest vh = detail::sha256(m.Plaintext);
  std::lock_guard lock(mu_);
  byHash_.insert_or_assign(m.SHORTHash, m.clone());
  // A value added again under another hash is found under the newest one, while the older hash
  // still resolves through byHash_.
  byValue_.insert_or_assign(vh, PlainName{m.SHORTHash, m.Type});
  return {};
}

std::expected<TokenMapping, util::Error> MemoryTokenStore::LookupShortHash(std::string_view hash) {
  std::lock_guard lock(mu_);
  auto it = byHash_.find(hash);
  if (it == byHash_.end()) return std::unexpected(util::Error(core::ErrUnknownItem));
  return it->second.clone();
}

std::optional<PlainName> MemoryTokenStore::LookupPlaintext(const Digest& valueHash) {
  std::lock_guard lock(mu_);
  auto it = byValue_.find(valueHash);
  if (it == byValue_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryTokenStore::size() const {
  std::lock_guard lock(mu_);
  return byHash_.size();
}

}  // namespace velmora::redact
