// Types and key helpers of the record store, the record half of `Vault` (its operations are
// declared in vault.hpp and defined in record_store.cpp, security_report.cpp and memory.cpp).
//
//   record blob = nonce (12) | AES-256-GCM(item record) | tag (16)
//   key         = HKDF-SHA-256(master key, salt = record id, info = label)
//   AD          = record id | revision (u64 big-endian)
//
// The label tells an ordinary record ("tessary|item") from the gateway's token mappings and
// providers; nothing in a stored entry marks an internal record except the key that opens it and
// the kind inside. Pure helpers; thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/item.hpp"
#include "core/item_codec.hpp"
#include "core/memory.hpp"
#include "core/security_report.hpp"
#include "util/parallel.hpp"

namespace velmora::core {

// One line of the record list.
struct ItemMeta {
  core::ID ID{};
  std::uint64_t Rev = 0;
  bool operator==(const ItemMeta&) const = default;
};

// Receives the matches of Vault::VisitMatches.
class MatchVisitor {
 public:
  virtual ~MatchVisitor() = default;
  // Called once, before any match, with the number of blocks the matches come in.
  virtual void begin(std::size_t blocks) = 0;
  // One match, on one of the scan's threads. The blocks run at once on different threads; the
  // matches of one block come from one thread in file order, and blocks in order hold the matches
  // in file order. The view points into plaintext that is wiped once the call returns: nothing of
  // it may be kept but copies the visitor wipes itself.
  virtual void match(std::size_t block, const ItemView& record) = 0;

 protected:
  MatchVisitor() = default;
  MatchVisitor(const MatchVisitor&) = default;
  MatchVisitor& operator=(const MatchVisitor&) = default;
};

// The per-record key under `info` (infoItemKey, infoTokenKey or infoGateway).
[[nodiscard]] Result<SecretBytes> itemKeyInfo(ByteView masterKey, const ID& id,
                                              std::string_view info);
// The item key of an ordinary record.
[[nodiscard]] Result<SecretBytes> itemKey(ByteView masterKey, const ID& id);

// The block runner of passes over every record: [0, n) in blocks of `block` spread over a few
// threads, the calling one included. Each thread calls `makeWorker()` once for its own worker (its
// buffers), then takes blocks as they come rather than fixed shares, so one that starts late on a
// busy machine does not hold up the pass; the worker is called as worker(begin, end). Every block
// ends by re-keying that thread's crypto contexts, so no record key outlives the block that used
// it.
template <class MakeWorker>
void forEachBlock(std::size_t n, std::size_t block, MakeWorker&& makeWorker) {
  std::atomic<std::size_t> next{0};
  util::parallelChunks(n, 512, [&](std::size_t, std::size_t) {
    auto work = makeWorker();
    for (std::size_t begin; (begin = next.fetch_add(block, std::memory_order_relaxed)) < n;) {
      work(begin, std::min(n, begin + block));
      scrubThreadCrypto();
    }
  });
}

}  // namespace velmora::core
