// The vault file lock: only one process may have a given vault file open for writing.
//
//   auto lock = vaultlock::Acquire(vaultPath);
//   if (!lock && lock.error().is(vaultlock::ErrBusy)) ...  // "... (pid 1234)" names the holder
//
// The lock is an open-file-description lock (`F_OFD_SETLK`) on one byte at offset 4096 of a small
// lock file in $XDG_CACHE_HOME/velmora/locks (else ~/.cache/velmora/locks, else beside the vault),
// named after the SHA-256 of the vault's canonical path, so every spelling of one file (relative,
// through symbolic links) meets the same lock. The file's first bytes name the holder's process
// id, readable while the byte is locked. Lock files are never deleted; a stale holder text blocks
// nobody, since only the byte lock counts.
//
// Thread safety: Acquire and Release may be called from any thread. Within one process,
// acquisitions of one path share a single lock and count references; the lock is given up when
// the last handle is released. Ownership: a `Lock` is a move-only handle that releases its share
// when it is released or destroyed.
#pragma once

#include <expected>
#include <string>

#include "util/error.hpp"

namespace velmora::vaultlock {

// Another process holds the lock. Busy errors are this value or wrap it.
inline const util::Error ErrBusy{"vaultlock: the vault is open in another process"};

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : key_(std::move(o.key_)), live_(o.live_) { o.live_ = false; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Gives up this handle's share; a second call, or a call on an empty handle, does nothing.
  void Release() noexcept;
  // The full path of the lock file.
  const std::string& key() const noexcept { return key_; }

 private:
  friend std::expected<Lock, util::Error> Acquire(const std::string& vaultPath);
  explicit Lock(std::string key) : key_(std::move(key)), live_(true) {}

  std::string key_;
  bool live_ = false;
};

// Takes this process's share of the lock for the vault at `vaultPath` (which need not exist yet).
[[nodiscard]] std::expected<Lock, util::Error> Acquire(const std::string& vaultPath);

}  // namespace velmora::vaultlock
