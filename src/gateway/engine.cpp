// Token sessions and the engine that joins scanner, policy and token store.
#include <algorithm>

#include "gateway/gateway.hpp"

namespace velmora::engine {

// Files one mapping under two keys: the plaintext's digest, which LookupPlaintext answers from,
// and the short hash, which Has and so the approver answer from.
void Session::NoteMapping(const core::TokenMapping& m) {
  // Hashed before the lock: the plaintext is never held by the session.
  const redact::Digest d = redact::detail::sha256(m.Plaintext.view());
  std::lock_guard lock(mu_);
  // A digest noted twice keeps only the later name, while both short hashes stay in issued_, so
  // tokens of either mapping can still be approved.
  byPlain_[d] = redact::PlainName{m.SHORTHash, m.Type};
  issued_.insert(m.SHORTHash);
}

std::optional<redact::PlainName> Session::LookupPlaintext(const redact::Digest& d) const {
  std::lock_guard lock(mu_);
  const auto it = byPlain_.find(d);
  if (it == byPlain_.end()) return std::nullopt;
  return it->second;
}

bool Session::Has(std::string_view shortHash) const {
  std::lock_guard lock(mu_);
  return issued_.contains(shortHash);
}

std::vector<std::string> Session::Issued() const {
  std::lock_guard lock(mu_);
  return {issued_.begin(), issued_.end()};
}

// After this Has is false for the old hashes, so the approver refuses them; the mappings in the
// inner store are not touched.
void Session::Wipe() {
  std::lock_guard lock(mu_);
  issued_.clear();
  byPlain_.clear();
}

bool Session::Expired(util::Time t) const {
  std::lock_guard lock(mu_);
  // A zero or negative ttl means no expiry. Otherwise the end is inclusive: with one hour from
  // 10:00, 11:00 sharp has expired.
  if (ttl_ <= util::Duration::zero()) return false;
  return t.sub(created_) >= ttl_;
}

std::unique_ptr<Session> NewSession(util::Duration ttl, const util::Clock& clock) {
  return std::make_unique<Session>(ttl, clock.now());
}

std::expected<void, util::Error> SessionStore::AddMapping(const core::TokenMapping& m) {
  // The inner store goes first, so a mapping it refused is never approvable here.
  if (auto ok = inner_.AddMapping(m); !ok) return ok;
  sess_.NoteMapping(m);
  return {};
}

std::expected<redact::Redacted, util::Error> Engine::RedactFindings(
    util::ByteView in, const scanner::Findings& findings, Session& sess) const {
  const auto decide = [this](const scanner::Finding& f, util::ByteView value) {
    return policies_->Decide(f, value).Action;
  };
  SessionStore store(sess, base_);
  return redact::Redact(in, findings, decide, store);
}

std::expected<redact::Redacted, util::Error> Engine::RedactBody(const util::Context& ctx,
                                                                util::ByteView in,
                                                                Session& sess) const {
  auto found = Scan(ctx, in);
  if (!found) return std::unexpected(found.error());
  return RedactFindings(in, *found, sess);
}

std::expected<util::Bytes, util::Error> Engine::RestoreText(const util::Context& ctx,
                                                            util::ByteView in,
                                                            Session& sess) const {
  SessionStore store(sess, base_);
  // Hash lookups go to the inner store, which knows other sessions' tokens too; the approver is
  // what limits the answer to this session's.
  return redact::Restore(ctx, in, store, sess.Approver());
}

}  // namespace velmora::engine
