/*
 * Keeps the sync configuration and the sync state as files in the vault's directory, with the
 * token held apart in a token store entry. Loads go through a size-limited read and then a
 * decoder; saves encode first and then hand the text to util::writeFileAtomic. The plain load and
 * save functions take no lock: markBootstrapPending and settleSyncRun lock syncFilesMutex around
 * their whole read-change-write, while recordSyncDeletionLocked relies on its caller for that.
 * These three change nothing when no configuration exists.
 */
#include "desktop/sync/sync_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/session/errorlog.hpp"
#include "desktop/vault/keystore.hpp"
#include "util/atomic_file.hpp"

namespace velmora::desktop {
namespace {

// A state file larger than this is damaged, not a reason to fill memory.
constexpr std::size_t kMaxSyncFile = 16 << 20;

// The file's bytes; none when it does not exist.
std::expected<std::optional<std::string>, util::Error> readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(util::osError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  // The size is tested before each read, so the text can pass the limit by at most one chunk. A
  // file of exactly 16 MiB gets one more read, which returns 0, and is accepted; one byte more
  // ends the loop and is refused below.
  while (out.size() <= kMaxSyncFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any byte arrived, so the same read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the cause is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxSyncFile)
    return std::unexpected(util::Error("read " + path + ": file too large"));
  return std::optional<std::string>(std::move(out));
}

// Writes only the JSON side. Callers that have a token to store do that first, so a failure
// between the two steps cannot lose it.
std::expected<void, util::Error> writeConfigFile(const std::string& dir,
                                                 const sync::SyncConfig& cfg) {
  auto text = sync::encodeSyncConfig(cfg);
  if (!text) return std::unexpected(text.error());
  return util::writeFileAtomic(syncConfigPath(dir), util::asBytes(*text), 0600);
}

}  // namespace

std::string syncConfigPath(const std::string& dir) {
  return dir + "/sync.json";
}
std::string syncStatePath(const std::string& dir) {
  return dir + "/sync-state.json";
}

// The static is built once, at first use, even when threads race for it. The mutex is not
// recursive: code that holds it must not call markBootstrapPending or settleSyncRun, which lock it
// again.
std::mutex& syncFilesMutex() {
  static std::mutex mu;
  return mu;
}

// The stored token wins; one inside sync.json counts only when the store has none. A load can
// therefore also write, moving the token and rewriting the file.
std::expected<std::optional<sync::SyncConfig>, util::Error> loadSyncConfig(const std::string& dir) {
  auto raw = readSmall(syncConfigPath(dir));
  if (!raw)
    return std::unexpected(LoggedError(
        "sync", util::Error::wrapText("failed to read the sync config: " + raw.error().text(),
                                      raw.error())));
  if (!*raw) return std::optional<sync::SyncConfig>();
  auto file = sync::decodeSyncConfig(**raw);
  // The text of an older file holds the token, so it is wiped before the decode result is checked,
  // which covers the failure path too.
  util::wipe(**raw);
  if (!file)
    return std::unexpected(LoggedError(
        "sync", util::Error::wrapText("the sync config is corrupted: " + file.error().text(),
                                      file.error())));
  auto stored = tokenStoreGet(dir, "sync");
  if (!stored) return std::unexpected(LoggedError("sync", stored.error()));
  sync::SyncConfig cfg = std::move(file->config);
  if (!stored->empty()) {
    util::moveWiping(cfg.Token, *stored);
    // An older file still carries the token: write it again without it.
    if (!file->fileToken.empty())
      if (auto s = writeConfigFile(dir, cfg); !s)
        return std::unexpected(LoggedError("sync", s.error()));
    return std::optional<sync::SyncConfig>(std::move(cfg));
  }
  // No token in either place is not an error here, so a loaded configuration does not prove that
  // there is a token.
  if (file->fileToken.empty()) return std::optional<sync::SyncConfig>(std::move(cfg));
  // Move the older form's token into the protected file; when that fails it keeps working from
  // sync.json and the move is tried again at the next load.
  if (!tokenStoreSet(dir, "sync", file->fileToken)) {
    util::moveWiping(cfg.Token, file->fileToken);
    return std::optional<sync::SyncConfig>(std::move(cfg));
  }
  util::moveWiping(cfg.Token, file->fileToken);
  // The token is in the store by now. If this rewrite fails, the next load takes it from there and
  // tries the rewrite again while the file still carries it.
  if (auto s = writeConfigFile(dir, cfg); !s)
    return std::unexpected(LoggedError("sync", s.error()));
  return std::optional<sync::SyncConfig>(std::move(cfg));
}

std::expected<void, util::Error> saveSyncConfig(const std::string& dir,
                                                const sync::SyncConfig& cfg) {
  // An empty token leaves the stored one alone instead of erasing it.
  if (!cfg.Token.empty())
    if (auto s = tokenStoreSet(dir, "sync", cfg.Token); !s)
      return std::unexpected(LoggedError("sync", s.error()));
  if (auto s = writeConfigFile(dir, cfg); !s)
    return std::unexpected(LoggedError("sync", s.error()));
  return {};
}

std::expected<void, util::Error> clearSyncConfig(const std::string& dir) {
  const std::string path = syncConfigPath(dir);
  // A file that is already gone counts as removed, so a clear that failed at the token step below
  // can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const util::Error cause = util::osError("remove", path, errno);
    return std::unexpected(LoggedError(
        "sync", util::Error::wrapText("failed to clear the sync config: " + cause.text(), cause)));
  }
  if (auto s = tokenStoreClear(dir, "sync"); !s)
    return std::unexpected(LoggedError(
        "sync",
        util::Error::wrapText("failed to clear the sync token: " + s.error().text(), s.error())));
  return {};
}

std::expected<std::optional<sync::SyncState>, util::Error> loadSyncState(const std::string& dir) {
  auto raw = readSmall(syncStatePath(dir));
  if (!raw)
    return std::unexpected(LoggedError(
        "sync", util::Error::wrapText("failed to read the sync state: " + raw.error().text(),
                                      raw.error())));
  if (!*raw) return std::optional<sync::SyncState>();
  auto st = sync::decodeSyncState(**raw);
  if (!st)
    return std::unexpected(LoggedError(
        "sync",
        util::Error::wrapText("the sync state is corrupted: " + st.error().text(), st.error())));
  return std::optional<sync::SyncState>(std::move(*st));
}

std::expected<void, util::Error> saveSyncState(const std::string& dir, const sync::SyncState& st) {
  auto text = sync::encodeSyncState(st);
  if (!text) return std::unexpected(LoggedError("sync", text.error()));
  if (auto s = util::writeFileAtomic(syncStatePath(dir), util::asBytes(*text), 0600); !s)
    return std::unexpected(LoggedError("sync", s.error()));
  return {};
}

void markBootstrapPending(const std::string& dir) {
  std::lock_guard lk(syncFilesMutex());
  auto cfg = loadSyncConfig(dir);
  if (!cfg || !*cfg) return;
  auto st = loadSyncState(dir);
  if (!st) return;
  sync::SyncState state = st->value_or(sync::SyncState{});
  // With the mark already set, the file is left as it is.
  if (state.bootstrapPending) return;
  state.bootstrapPending = true;
  (void)saveSyncState(dir, state);
}

std::expected<void, util::Error> recordSyncDeletionLocked(const std::string& dir,
                                                          std::string_view idHex,
                                                          std::uint64_t rev) {
  auto cfg = loadSyncConfig(dir);
  if (!cfg) return std::unexpected(cfg.error());
  if (!*cfg) return {};
  auto st = loadSyncState(dir);
  if (!st) return std::unexpected(st.error());
  sync::SyncState state = st->value_or(sync::SyncState{});
  // The map is optional and must exist before it is indexed. A second deletion of the same id
  // replaces the revision: recorded at 5 and then at 7, only 7 remains, which is the number
  // settleSyncRun compares.
  if (!state.deleted) state.deleted.emplace();
  (*state.deleted)[std::string(idHex)] = rev;
  return saveSyncState(dir, state);
}

std::expected<void, util::Error> settleSyncRun(const std::string& dir,
                                               const std::map<std::string, std::uint64_t>& before,
                                               const std::map<std::string, std::uint64_t>& after,
                                               const std::string& when) {
  std::lock_guard lk(syncFilesMutex());
  // Sync cleared while the run was out: its bookkeeping belongs to nothing any more.
  auto cfg = loadSyncConfig(dir);
  if (!cfg) return std::unexpected(cfg.error());
  if (!*cfg) return {};
  auto st = loadSyncState(dir);
  if (!st) return std::unexpected(st.error());
  sync::SyncState state = st->value_or(sync::SyncState{});
  if (state.deleted) {
    // With `before` {a:3, b:5} and `after` {b:5}, only a was settled. It is erased if the file
    // still has a:3, but stays if a deletion at revision 4 was recorded during the run; b stays
    // pending either way.
    for (const auto& [id, rev] : before) {
      if (after.contains(id)) continue;
      // Dropped only when it is still the deletion the run settled, not a newer one.
      if (auto it = state.deleted->find(id); it != state.deleted->end() && it->second == rev)
        state.deleted->erase(it);
    }
  }
  state.lastSync = when;
  return saveSyncState(dir, state);
}

}  // namespace velmora::desktop
