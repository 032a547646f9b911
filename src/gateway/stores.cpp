// The server's small in-memory stores (rate buckets, findings feed, confirmations) and the
// vault's token store.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "gateway/gateway.hpp"
#include "util/codec.hpp"

namespace velmora::server {

// The callback runs after a successful add only, so the owner is not asked to save a change that
// did not happen.
std::expected<void, util::Error> VaultTokenStore::AddMapping(const core::TokenMapping& m) {
  if (auto ok = v_.AddTokenMapping(m); !ok) return std::unexpected(util::Error(ok.error()));
  // A handed-out token is only restorable once its mapping reaches the vault file; the owner
  // hears of it at once instead of waiting for an unrelated save.
  if (onAdded_) onAdded_();
  return {};
}

std::expected<core::TokenMapping, util::Error> VaultTokenStore::LookupShortHash(
    std::string_view hash) {
  auto m = v_.GetTokenMappingByShortHash(hash);
  if (!m) return std::unexpected(util::Error(m.error()));
  return std::move(*m);
}

namespace detail {

std::string sha256Hex(std::string_view b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  return util::hexEncode(util::ByteView(d, sizeof d));
}

// Ties a confirmation to one text and one set of hashes. Sorting makes the order of the hashes
// irrelevant: "hi" with b, a and with a, b both hash "hi", NUL, "a", NUL, "b". A repeated hash
// does change the result.
std::string restoreBinding(std::string_view text, std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string buf(text);
  for (const auto& h : hashes) {
    // The separator keeps the lists "ab", "c" and "a", "bc" from giving the same bytes.
    buf.push_back('\0');
    buf += h;
  }
  std::string out = sha256Hex(buf);
  // The buffer holds a full copy of the text, so it is wiped before release.
  util::wipe(buf);
  return out;
}

static std::string trimSpace(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The first source that is present wins, with no merging: the configuration, then the
// comma-separated environment value, then the defaults. The choice is made before blank entries
// are dropped, so a configured list of blanks gives an empty result and not the defaults.
std::vector<std::string> resolveAllowedModels(const std::vector<std::string>& cfg,
                                              std::string_view env) {
  std::vector<std::string> src;
  if (!cfg.empty()) {
    src = cfg;
  } else if (const std::string e = trimSpace(env); !e.empty()) {
    // "a,,b" is split into "a", "" and "b"; the filter at the end removes the empty one.
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = e.find(',', start);
      src.push_back(
          e.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    src.assign(std::begin(defaultAllowedModels), std::end(defaultAllowedModels));
  }
  std::vector<std::string> out;
  for (const auto& s : src)
    if (std::string t = trimSpace(s); !t.empty()) out.push_back(std::move(t));
  return out;
}

// True when a non-empty finding ends exactly at len, the end of the text.
bool coveredTail(const scanner::Findings& f, std::size_t len) {
  return std::any_of(f.begin(), f.end(), [&](const scanner::Finding& x) {
    return x.Start < x.End && x.End == static_cast<std::int64_t>(len);
  });
}

// Token bucket per key: tokens grow with the time passed, up to burst_, and a call costs one. At a
// rate of 5, a bucket at 0.4 holds 1.4 after 0.2 seconds, so the call passes and leaves 0.4.
bool RateLimiter::allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const util::Time now = now_.now();
  if (now.sub(lastSweep_) >= sweepInterval) {
    lastSweep_ = now;
    std::erase_if(buckets_, [&](const auto& kv) { return now.sub(kv.second.last) > bucketTTL; });
  }
  // A new key starts with a full bucket. A key swept for idleness comes back the same way.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now});
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now.sub(b.last)).count();
  b.tokens = std::min(b.tokens + elapsed * rate_, static_cast<double>(burst_));
  // Moved on for refused calls too, since the elapsed time has just been credited and must not
  // count twice.
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

void RateLimiter::configure(double rate, int burst) {
  std::lock_guard lock(mu_);
  if (rate > 0) rate_ = rate;
  if (burst > 0) burst_ = burst;
  // Buckets are cut down to a smaller burst at once; a larger one is filled by later refills.
  for (auto& [k, b] : buckets_) b.tokens = std::min(b.tokens, static_cast<double>(burst_));
}

// Grows the buffer up to cap_, then overwrites in a ring where next_ marks the oldest entry. With
// cap_ 3, adding A, B, C, D puts D in slot 0 and next_ at 1.
void FindingsFeed::Add(FindingEntry e) {
  std::unique_lock lock(mu_);
  if (cap_ == 0) return;
  if (buf_.size() < cap_) {
    buf_.push_back(std::move(e));
    if (buf_.size() == cap_) next_ = 0;
    return;
  }
  buf_[next_] = std::move(e);
  next_ = (next_ + 1) % cap_;
}

// Newest first; a limit of zero or less, or above the number stored, returns everything.
std::vector<FindingEntry> FindingsFeed::Recent(int limit) const {
  std::shared_lock lock(mu_);
  const std::size_t n = buf_.size();
  std::vector<FindingEntry> out;
  if (n == 0) return out;
  std::size_t want = (limit <= 0 || static_cast<std::size_t>(limit) > n) ? n : limit;
  // The newest entry sits just before next_ once the ring is full, and at the end until then. For
  // the slots D, B, C with next_ at 1 the walk is 0, 2, 1, which gives D, C, B.
  std::size_t i = n == cap_ ? (next_ == 0 ? n - 1 : next_ - 1) : n - 1;
  out.reserve(want);
  for (; want > 0; --want) {
    out.push_back(buf_[i]);
    i = i == 0 ? n - 1 : i - 1;
  }
  return out;
}

// Stores the binding under a random id and returns the id with its expiry time.
std::expected<std::pair<std::string, util::Time>, util::Error> ChallengeStore::issue(
    std::string binding) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return std::unexpected(util::Error("crypto/rand: the random source failed"));
  std::string id = util::hexEncode(util::ByteView(raw, sizeof raw));
  util::wipe(std::span<std::uint8_t>(raw, sizeof raw));
  std::lock_guard lock(mu_);
  const util::Time now = now_.now();
  sweep(now);
  const util::Time expires = now.add(ttl_);
  items_[id] = {std::move(binding), expires};
  return std::pair{std::move(id), expires};
}

// Redeems an id once. It is erased before expiry and binding are checked, so a failed try uses it
// up as well. An expired id may already be swept, and then gets the "not valid" message.
std::expected<void, util::Error> ChallengeStore::consume(std::string_view id,
                                                         std::string_view binding) {
  std::lock_guard lock(mu_);
  const util::Time now = now_.now();
  sweep(now);
  const auto it = items_.find(id);
  if (it == items_.end())
    return std::unexpected(util::Error("the confirmation is not valid - request a new one"));
  const auto entry = std::move(it->second);
  items_.erase(it);
  if (now > entry.second)
    return std::unexpected(util::Error("the confirmation has expired - request a new one"));
  if (entry.first != binding)
    return std::unexpected(util::Error("the confirmation does not belong to this restore"));
  return {};
}

// May count expired entries that no sweep has removed yet.
std::size_t ChallengeStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Caller must hold mu_. Runs at most once per sweepInterval, so expired entries can linger, which
// is why consume checks the expiry itself.
void ChallengeStore::sweep(util::Time now) {
  if (now.sub(lastSweep_) < sweepInterval) return;
  lastSweep_ = now;
  std::erase_if(items_, [&](const auto& kv) { return kv.second.second < now; });
}

}  // namespace detail
}  // namespace velmora::server
