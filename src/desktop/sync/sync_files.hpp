// The sync files beside the vault: `sync.json` (the configuration, never the token, which lives
// in the protected token file "sync") and `sync-state.json` (pending deletions, the last run,
// whether the join data must be uploaded again).
//
// Every failure of reading, decoding, writing or deleting is recorded in the error log under
// "sync" before it is returned. A damaged file gives its "corrupted" text until sync is cleared.
//
// Thread safety: each read-change-write of these files (a deletion's tombstone, a run's save,
// the join-data mark) runs under `syncFilesMutex()`, so none of them overwrites another's
// change. Lock order: `App.mu` before it; nothing that holds it takes `App.mu`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/sync.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

[[nodiscard]] std::string syncConfigPath(const std::string& dir);
[[nodiscard]] std::string syncStatePath(const std::string& dir);

[[nodiscard]] std::mutex& syncFilesMutex();

// None, without an error, when sync.json does not exist.
[[nodiscard]] std::expected<std::optional<sync::SyncConfig>, util::Error> loadSyncConfig(
    const std::string& dir);
[[nodiscard]] std::expected<void, util::Error> saveSyncConfig(const std::string& dir,
                                                              const sync::SyncConfig& cfg);
[[nodiscard]] std::expected<void, util::Error> clearSyncConfig(const std::string& dir);
[[nodiscard]] std::expected<std::optional<sync::SyncState>, util::Error> loadSyncState(
    const std::string& dir);
[[nodiscard]] std::expected<void, util::Error> saveSyncState(const std::string& dir,
                                                             const sync::SyncState& st);

// Sets "bootstrap_pending" when sync is configured; failures end it silently.
void markBootstrapPending(const std::string& dir);
// Adds a pending deletion when sync is configured (the caller holds the files' lock).
[[nodiscard]] std::expected<void, util::Error> recordSyncDeletionLocked(const std::string& dir,
                                                                        std::string_view idHex,
                                                                        std::uint64_t rev);
// The end of a successful run: the state is read again and loses only the deletions the run
// settled (`before` minus `after`, each at the revision it had), "last_sync" becomes `when`.
// Nothing is written when sync was cleared meanwhile.
[[nodiscard]] std::expected<void, util::Error> settleSyncRun(
    const std::string& dir, const std::map<std::string, std::uint64_t>& before,
    const std::map<std::string, std::uint64_t>& after, const std::string& when);

}  // namespace velmora::desktop
