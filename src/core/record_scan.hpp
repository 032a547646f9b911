// Reading every record of the vault in one call (the record list, the searches, the security
// report, the unlock's migration check): each thread opens records into its own reused buffer,
// and the entries are handed out in blocks so that a large vault is opened on several cores.
// Results are written per entry index and read back in file order by the caller, so a spread scan
// returns exactly what the same scan on one thread returns. Internal to the vault core; the caller
// holds the vault's lock for the whole scan, which covers the entries and the master key the
// threads read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/item_codec.hpp"
#include "core/record_store.hpp"
#include "core/vault_file.hpp"

namespace velmora::core {

inline const Error kBlobShort{ErrCodeFormat, "item blob too short"};

// Record plaintext opened into one reused buffer, so that a scan over every record neither
// allocates per record nor leaves plaintext behind: the owner wipes it after each record, and it
// wipes itself when dropped.
class PlainBuffer {
 public:
  PlainBuffer() = default;
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;
  ~PlainBuffer() { util::wipe(buf_); }

  // The entry's blob opened under `key` with the entry's own id and revision, as openItemBlob does.
  [[nodiscard]] Result<ByteView> open(ByteView key, const EncryptedItem& e) {
    wipe();
    if (e.CT.size() < NonceLen) return std::unexpected(kBlobShort);
    const std::size_t n = e.CT.size() >= BoxOverhead ? e.CT.size() - BoxOverhead : 0;
    if (buf_.size() < n) {
      // The old buffer holds only zeros by now, so dropping it leaves nothing behind.
      Bytes bigger(std::max(n, 2 * buf_.size()));
      buf_.swap(bigger);
    }
    const std::span<std::uint8_t> out(buf_.data(), n);
    if (auto s = openBoxTo(key, canon(e.ID, e.Rev), e.CT, out); !s)
      return std::unexpected(s.error());
    used_ = n;
    return ByteView(out);
  }
  void wipe() noexcept {
    util::wipe(buf_.data(), used_);
    used_ = 0;
  }

 private:
  Bytes buf_;
  std::size_t used_ = 0;
};

// What one thread of a scan reuses from record to record; all of it is wiped when dropped.
struct ScanScratch {
  PlainBuffer plain;
  ItemView view;
  std::array<std::uint8_t, KeyLen> key{};
  std::string lowered;  // containsLowered's buffer

  ScanScratch() = default;
  ScanScratch(const ScanScratch&) = delete;
  ScanScratch& operator=(const ScanScratch&) = delete;
  ~ScanScratch() {
    util::wipe(key);
    util::wipe(lowered);
  }

  // The entry opened under its key for `info` (the derived key is wiped at once). The bytes stay
  // in `plain` until the next open or plain.wipe().
  [[nodiscard]] Result<ByteView> open(ByteView masterKey, const EncryptedItem& e,
                                      std::string_view info) {
    plain.wipe();
    if (e.CT.size() < NonceLen) return std::unexpected(kBlobShort);
    if (auto s = hkdfDeriveTo(masterKey, e.ID, util::asBytes(info), key); !s) {
      util::wipe(key);
      return std::unexpected(s.error());
    }
    auto opened = plain.open(key, e);
    util::wipe(key);
    return opened;
  }
};

// Entries handed to a thread at a time.
inline constexpr std::size_t kScanBlock = 64;

// Calls visit(scratch, i) once for every entry index of [0, n) through forEachBlock, each thread
// with its own ScanScratch. The blocks are [k * kScanBlock, (k + 1) * kScanBlock), each visited in
// order by one thread; blocks finish in no particular order: `visit` writes only to state of its
// own index or block (or to its scratch). It must not throw.
template <class Visit>
void scanEntries(std::size_t n, Visit&& visit) {
  forEachBlock(n, kScanBlock, [&visit] {
    return [&visit, scratch = std::make_unique<ScanScratch>()](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        visit(*scratch, i);
        scratch->plain.wipe();
      }
    };
  });
}

}  // namespace velmora::core
