/*
 * Stores vaults, their tokens, their records and the marks of deleted records in one SQLite
 * database, through a single connection. Opening prepares the file, the connection settings and
 * the schema before a store is handed out. Public operations take the connection's mutex, then
 * either read directly or run a body in a transaction that commits on success and rolls back on an
 * error. The row helpers they share neither lock nor begin a transaction, so they rely on their
 * caller for both. Each vault row carries running counts of entries and bytes, which must change
 * in the same transaction as the records they count.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "sync_server.hpp"

namespace velmora::syncserver {
namespace {

// SQLite keeps only the latest message per connection, so this must be called before another call
// on `db` replaces it.
util::Error dbError(sqlite3* db, std::string_view what) {
  return util::Error("sync server: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement with bound values; finalised on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // A failed prepare leaves the statement null, which operator bool reports. Callers test it
    // before binding and take the reason from the connection.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  // Finalising a null statement does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return st_ != nullptr; }

  // Parameter numbers start at 1, while column numbers below start at 0. SQLITE_TRANSIENT makes
  // SQLite copy the bytes during the call, so the view may die before step().
  Stmt& text(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, util::ByteView b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  std::string columnText(int i) const {
    // The text is fetched before its length: sqlite3_column_bytes then gives the size of that same
    // UTF-8 form. A NULL column becomes an empty string.
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, i)))
             : std::string();
  }
  util::Bytes columnBlob(int i) const {
    // SQLite returns a null pointer both for NULL and for a blob of length zero; both become empty
    // bytes. The copy is needed because the pointer dies at the next step or finalise.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
    return p ? util::Bytes(p, p + sqlite3_column_bytes(st_, i)) : util::Bytes();
  }
  std::int64_t columnInt(int i) const { return sqlite3_column_int64(st_, i); }
  // An integer column that is NULL reads as 0, so a nullable one such as revoked_at has to be
  // tested here first.
  bool columnNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// `entries` counts items plus tombstones, while `bytes` counts only the text of items. An id is in
// at most one of those two tables. IF NOT EXISTS leaves an existing table as it is, so a column
// added here also needs its own upgrade step in migrate().
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS vaults (
  id TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  bootstrap TEXT,
  entries INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tokens (
  vault_id TEXT NOT NULL REFERENCES vaults(id),
  label TEXT NOT NULL,
  hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS tokens_vault ON tokens(vault_id);
CREATE TABLE IF NOT EXISTS items (
  vault_id TEXT NOT NULL,
  id TEXT NOT NULL,
  rev INTEGER NOT NULL,
  ct TEXT NOT NULL,
  mac TEXT NOT NULL,
  oneshot INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vault_id, id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tombstones (
  vault_id TEXT NOT NULL,
  id TEXT NOT NULL,
  rev INTEGER NOT NULL,
  mac TEXT NOT NULL,
  PRIMARY KEY (vault_id, id)
) WITHOUT ROWID;
)";

// Revisions travel as unsigned 64-bit numbers; SQLite keeps signed ones, so the bits are stored
// as they are and compared after reading back.
std::int64_t toDb(std::uint64_t v) {
  // For example, 18446744073709551615 is stored as -1, which SQL would sort below 1. That is why
  // no query compares `rev` itself.
  return static_cast<std::int64_t>(v);
}
std::uint64_t fromDb(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

// What a record costs against its vault's byte quota.
std::int64_t recordBytes(const ItemRow& row) {
  // A ct of 100 characters with a mac of 44 costs 144. The queries compute the same sum with
  // length(), which counts characters, so the two agree for ASCII text such as base64.
  return static_cast<std::int64_t>(row.ct.size() + row.mac.size());
}

}  // namespace

// The connection and the helpers that work on it. Only tx() locks `mu` here, so a caller of the
// other helpers must already hold it, or be the only user of the connection, as open() is.
struct SqliteStore::Impl {
  sqlite3* db = nullptr;
  std::mutex mu;  // one connection, one transaction at a time

  // Closing succeeds only when no statement is left open. Statements are locals of the operations,
  // so none outlives its call. A null handle is accepted.
  ~Impl() { sqlite3_close(db); }

  Result<void> exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is copied first because SQLite allocated it and it has to go back through
      // sqlite3_free.
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return std::unexpected(util::Error("sync server: database: " + text));
    }
    return {};
  }

  // Runs `body` inside one immediate transaction; commits when it succeeds, else rolls back.
  template <class T, class Body>
  Result<T> tx(Body&& body) {
    // The mutex is held from BEGIN to COMMIT and is not recursive, so a body may use the Impl
    // helpers but must not call a public method of the store or tx() again.
    std::lock_guard lk(mu);
    // IMMEDIATE takes the write lock at once. What a body reads before it writes therefore cannot
    // be changed in between by another process that has the same file open.
    if (auto b = exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    Result<T> r = body();
    // Only an error rolls back. Outcomes such as conflict, quota or taken are successful results
    // and are committed, so a body has to return them before its first write.
    if (!r) {
      (void)exec("ROLLBACK");
      return r;
    }
    // A failed COMMIT can leave the transaction open. Without the rollback the next BEGIN on this
    // shared connection would fail.
    if (auto c = exec("COMMIT"); !c) {
      (void)exec("ROLLBACK");
      return std::unexpected(c.error());
    }
    return r;
  }

  Result<bool> vaultExists(std::string_view vault) {
    Stmt s(db, "SELECT 1 FROM vaults WHERE id = ?1");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(dbError(db, "read vault"));
  }

  // Returns the vault's tokens in the order they were added, revoked ones included, because
  // callers also need to see revoked hashes. An unknown vault gives an empty list, not an error.
  Result<std::vector<TokenRow>> tokenRows(std::string_view vault) {
    Stmt s(db, "SELECT label, hash, revoked_at FROM tokens WHERE vault_id = ?1 ORDER BY rowid");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault);
    std::vector<TokenRow> rows;
    for (int rc; (rc = s.step()) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return std::unexpected(dbError(db, "read tokens"));
      TokenRow t{s.columnText(0), s.columnBlob(1), std::nullopt};
      // An empty revokedAt marks a live token, so NULL must not be read as the time 0.
      if (!s.columnNull(2)) t.revokedAt = s.columnInt(2);
      rows.push_back(std::move(t));
    }
    return rows;
  }

  // An expiresAt of 0 means that the vault does not expire. The counters start at 0 by their
  // column defaults. A second insert of the same id fails on the primary key, so callers check
  // vaultExists() in the same transaction.
  Result<void> insertVault(std::string_view vault, std::int64_t expiresAt, std::int64_t now) {
    Stmt s(db, "INSERT INTO vaults (id, expires_at, created_at) VALUES (?1, ?2, ?3)");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault).integer(2, expiresAt).integer(3, now);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(db, "insert vault"));
    return {};
  }

  // With foreign keys on, the vault row must already exist or the insert fails. The table does not
  // keep labels or hashes unique; a caller that cares has to check first.
  Result<void> insertToken(std::string_view vault, std::string_view label, util::ByteView hash,
                           std::int64_t now) {
    Stmt s(db, "INSERT INTO tokens (vault_id, label, hash, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault).text(2, label).blob(3, hash).integer(4, now);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(db, "insert token"));
    return {};
  }

  // The count is clamped at 0, so a delta larger than the count empties it: 3 entries with a delta
  // of -10 become 0. An unknown vault matches no row and is not an error.
  Result<void> adjustEntries(std::string_view vault, std::int64_t delta) {
    Stmt s(db, "UPDATE vaults SET entries = max(entries + ?2, 0) WHERE id = ?1");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault).integer(2, delta);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(db, "count entries"));
    return {};
  }

  Result<void> adjustBytes(std::string_view vault, std::int64_t delta) {
    return adjustCounts(vault, 0, delta);
  }

  // Both counters of the vault in one statement (a put changes both).
  Result<void> adjustCounts(std::string_view vault, std::int64_t entries, std::int64_t bytes) {
    // A put that replaces a record with one of equal size changes neither counter and so needs no
    // write here.
    if (entries == 0 && bytes == 0) return {};
    Stmt s(db,
           "UPDATE vaults SET entries = max(entries + ?2, 0), bytes = max(bytes + ?3, 0) "
           "WHERE id = ?1");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    s.text(1, vault).integer(2, entries).integer(3, bytes);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(db, "count entries"));
    return {};
  }

  // Creates the tables or brings an older database up to `schemaVersion`, in one immediate
  // transaction, so two servers opening one file at once do not both upgrade it. Databases from
  // before the version number carry 0; the oldest of them lack the byte count.
  Result<void> migrate() {
    return tx<void>([&]() -> Result<void> {
      // The version is read inside the write transaction. A second server waits at BEGIN and then
      // finds the version already raised, so it returns without doing the upgrade again.
      Stmt v(db, "PRAGMA user_version");
      if (!v || v.step() != SQLITE_ROW) return std::unexpected(dbError(db, "read schema version"));
      const std::int64_t version = v.columnInt(0);
      if (version > schemaVersion)
        return std::unexpected(util::Error("sync server: the database has schema version " +
                                           std::to_string(version) + ", newer than this server's " +
                                           std::to_string(schemaVersion)));
      if (version == schemaVersion) return {};
      // The tables come first because the byte count is summed from `items`. In a new database
      // `vaults` already has the column and addByteCount() returns at once.
      if (auto r = exec(kSchema); !r) return r;
      if (auto r = addByteCount(); !r) return r;
      return exec(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
    });
  }

  Result<void> addByteCount() {
    Stmt s(db, "SELECT 1 FROM pragma_table_info('vaults') WHERE name = 'bytes'");
    if (!s) return std::unexpected(dbError(db, "prepare"));
    const int rc = s.step();
    if (rc == SQLITE_ROW) return {};
    if (rc != SQLITE_DONE) return std::unexpected(dbError(db, "read schema"));
    // Fills the new column from the records already held: items of 144 and 200 characters give
    // 344. The sum over no rows is NULL, which the NOT NULL column would refuse, so coalesce turns
    // it into 0.
    return exec(
        "ALTER TABLE vaults ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;"
        "UPDATE vaults SET bytes = (SELECT coalesce(sum(length(ct) + length(mac)), 0) FROM items "
        "WHERE items.vault_id = vaults.id);");
  }
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
SqliteStore::~SqliteStore() = default;

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path) {
  // The file exists with mode 0600 before SQLite opens it; SQLite gives its WAL and shared-memory
  // files the database file's mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link. An existing file
  // is opened with its contents untouched.
  if (fd < 0) return std::unexpected(util::osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(util::Error("sync server: " + path + " is not a regular file"));
  }
  // Any permission bit for group or others triggers the change: 0644 & 077 is 044, so the file
  // becomes 0600. A file already at 0600 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // The error number is saved because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::osError("chmod", path, e));
  }
  ::close(fd);

  auto impl = std::make_unique<Impl>();
  // There is no CREATE flag because the file exists by now; SQLite takes an empty file as a new
  // database.
  if (sqlite3_open_v2(path.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message is read from it.
    // The handle stays null only when memory for it ran out. `impl` closes it on return.
    std::string text = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return std::unexpected(util::Error("sync server: open " + path + ": " + text));
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // Every answered change must survive a crash or a power cut: WAL with a sync at each commit.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON",
                             // Records are read by id in the clients' order, not the table's.
                             "PRAGMA cache_size=-16384"}) {
    // These settings come before migrate() because foreign_keys has no effect inside a
    // transaction. One that fails makes the whole open fail.
    if (auto r = impl->exec(pragma); !r) return std::unexpected(r.error());
  }
  if (auto r = impl->migrate(); !r) return std::unexpected(r.error());
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

Result<void> SqliteStore::ping() {
  std::lock_guard lk(impl_->mu);
  Stmt s(impl_->db, "SELECT 1");
  if (!s || s.step() != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "ping"));
  return {};
}

// Keeps three cases apart: an error, an empty optional for an unknown vault, and a value for a
// known one, where 0 means no expiry. Registration uses the empty case to decide whether a new
// vault is being asked for.
Result<std::optional<std::int64_t>> SqliteStore::vaultExpiry(std::string_view vault) {
  std::lock_guard lk(impl_->mu);
  Stmt s(impl_->db, "SELECT expires_at FROM vaults WHERE id = ?1");
  if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
  s.text(1, vault);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<std::int64_t>(s.columnInt(0));
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  return std::unexpected(dbError(impl_->db, "read vault"));
}

Result<std::vector<TokenRow>> SqliteStore::tokens(std::string_view vault) {
  std::lock_guard lk(impl_->mu);
  return impl_->tokenRows(vault);
}

Result<VaultAccess> SqliteStore::access(std::string_view vault) {
  std::lock_guard lk(impl_->mu);
  // One read transaction, so a revocation lands wholly before or after it.
  if (auto r = impl_->exec("BEGIN"); !r) return std::unexpected(r.error());
  VaultAccess a;
  Result<void> r;
  {
    // The inner block finalises this statement before the COMMIT below.
    Stmt s(impl_->db, "SELECT expires_at FROM vaults WHERE id = ?1");
    if (!s) {
      r = std::unexpected(dbError(impl_->db, "prepare"));
    } else {
      s.text(1, vault);
      const int rc = s.step();
      // An unknown vault is not an error here. It comes back with no tokens, and the caller then
      // answers 401 as for a wrong token.
      if (rc == SQLITE_ROW)
        a.expiry = s.columnInt(0);
      else if (rc != SQLITE_DONE)
        r = std::unexpected(dbError(impl_->db, "read vault"));
    }
  }
  // A failure is kept in `r` instead of being returned, so that COMMIT still runs. An early return
  // would leave the transaction open on the shared connection.
  if (r) {
    auto rows = impl_->tokenRows(vault);
    if (rows)
      a.tokens = std::move(*rows);
    else
      r = std::unexpected(rows.error());
  }
  (void)impl_->exec("COMMIT");
  if (!r) return std::unexpected(r.error());
  return a;
}

// Creates the vault, without expiry, together with its first token, or changes nothing. For an
// existing vault the stored tokens decide: a live match gives alreadyLive, other live tokens give
// taken, and only revoked ones give closed.
Result<RegisterOutcome> SqliteStore::registerHash(std::string_view vault, std::string_view label,
                                                  util::ByteView hash, std::int64_t now) {
  return impl_->tx<RegisterOutcome>([&]() -> Result<RegisterOutcome> {
    auto exists = impl_->vaultExists(vault);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (auto r = impl_->insertVault(vault, 0, now); !r) return std::unexpected(r.error());
      if (auto r = impl_->insertToken(vault, label, hash, now); !r)
        return std::unexpected(r.error());
      return RegisterOutcome::created;
    }
    auto rows = impl_->tokenRows(vault);
    if (!rows) return std::unexpected(rows.error());
    return registerOutcomeFor(*rows, hash);
  });
}

Result<RegisterOutcome> SqliteStore::registerIssued(std::string_view vault, util::ByteView hash,
                                                    std::int64_t expiresAt, std::int64_t now) {
  return impl_->tx<RegisterOutcome>([&]() -> Result<RegisterOutcome> {
    auto exists = impl_->vaultExists(vault);
    if (!exists) return std::unexpected(exists.error());
    // Unlike registerHash(), an existing vault is refused whatever its tokens are, since a newly
    // issued token can match none of them.
    if (*exists) return RegisterOutcome::taken;
    if (auto r = impl_->insertVault(vault, expiresAt, now); !r) return std::unexpected(r.error());
    if (auto r = impl_->insertToken(vault, legacyLabel, hash, now); !r)
      return std::unexpected(r.error());
    return RegisterOutcome::created;
  });
}

// Refuses a hash that the vault already holds, even on a revoked row, so a revoked token cannot be
// added back. The label is not compared, and several rows may share one.
Result<TokenOutcome> SqliteStore::addToken(std::string_view vault, std::string_view label,
                                           util::ByteView hash, std::int64_t now) {
  return impl_->tx<TokenOutcome>([&]() -> Result<TokenOutcome> {
    auto rows = impl_->tokenRows(vault);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& t : *rows)
      if (util::constantTimeEqual(t.hash, hash)) return TokenOutcome::duplicate;
    if (auto r = impl_->insertToken(vault, label, hash, now); !r) return std::unexpected(r.error());
    return TokenOutcome::added;
  });
}

Result<bool> SqliteStore::revokeToken(std::string_view vault, std::string_view label,
                                      std::int64_t now) {
  return impl_->tx<bool>([&]() -> Result<bool> {
    // Marks each live token with this label and keeps the rows, which registration and addToken()
    // still look at. Rows already revoked keep their first time.
    Stmt s(impl_->db,
           "UPDATE tokens SET revoked_at = ?3 WHERE vault_id = ?1 AND label = ?2 AND "
           "revoked_at IS NULL");
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault).text(2, label).integer(3, now);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "revoke token"));
    // Counts the rows of the update just run, so no other statement may come between. A label that
    // is unknown or already revoked gives false.
    return sqlite3_changes(impl_->db) > 0;
  });
}

Result<Manifest> SqliteStore::manifest(std::string_view vault) {
  std::lock_guard lk(impl_->mu);
  Manifest m;
  const auto read = [&](const char* sql, std::vector<ManifestRow>& out) -> Result<void> {
    Stmt s(impl_->db, sql);
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault);
    for (int rc; (rc = s.step()) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "read manifest"));
      out.push_back({s.columnText(0), fromDb(s.columnInt(1)), s.columnText(2)});
    }
    return {};
  };
  // One read transaction, so the two lists agree with each other.
  if (auto r = impl_->exec("BEGIN"); !r) return std::unexpected(r.error());
  // Errors are held in `a` and `b` so that COMMIT runs in each case. If the first read fails, the
  // second is skipped and `b` carries its error.
  auto a = read("SELECT id, rev, mac FROM items WHERE vault_id = ?1 ORDER BY id", m.items);
  auto b =
      a ? read("SELECT id, rev, mac FROM tombstones WHERE vault_id = ?1 ORDER BY id", m.deleted)
        : a;
  (void)impl_->exec("COMMIT");
  if (!b) return std::unexpected(b.error());
  return m;
}

Result<std::optional<ItemRow>> SqliteStore::takeItem(std::string_view vault, std::string_view id) {
  // Uses a write transaction even for a plain read, because only the row tells whether it must be
  // deleted. Two readers can therefore not both receive a oneshot record, and a failed commit
  // returns an error instead of the record.
  return impl_->tx<std::optional<ItemRow>>([&]() -> Result<std::optional<ItemRow>> {
    Stmt s(impl_->db, "SELECT rev, ct, mac, oneshot FROM items WHERE vault_id = ?1 AND id = ?2");
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault).text(2, id);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<ItemRow>();
    if (rc != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "read item"));
    ItemRow row{fromDb(s.columnInt(0)), s.columnText(1), s.columnText(2), s.columnInt(3) != 0};
    if (row.oneshot) {
      // The row was copied out above, so deleting it here is fine. No tombstone is left, which is
      // why the entry count falls by one, unlike in deleteItem().
      Stmt d(impl_->db, "DELETE FROM items WHERE vault_id = ?1 AND id = ?2");
      if (!d) return std::unexpected(dbError(impl_->db, "prepare"));
      d.text(1, vault).text(2, id);
      if (d.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "take item"));
      if (auto r = impl_->adjustEntries(vault, -1); !r) return std::unexpected(r.error());
      if (auto r = impl_->adjustBytes(vault, -recordBytes(row)); !r)
        return std::unexpected(r.error());
    }
    return std::optional<ItemRow>(std::move(row));
  });
}

Result<PutOutcome> SqliteStore::putItem(std::string_view vault, std::string_view id,
                                        const ItemRow& row, const Quota& quota) {
  return impl_->tx<PutOutcome>([&]() -> Result<PutOutcome> {
    bool known = false;
    std::int64_t replaced = 0;  // bytes of the record this put replaces
    // Tombstones are checked as well, so a deleted id keeps its revision and an outdated client
    // cannot bring the record back with an old one.
    for (const char* sql :
         {"SELECT rev, length(ct) + length(mac) FROM items WHERE vault_id = ?1 AND id = ?2",
          "SELECT rev, 0 FROM tombstones WHERE vault_id = ?1 AND id = ?2"}) {
      Stmt s(impl_->db, sql);
      if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
      s.text(1, vault).text(2, id);
      const int rc = s.step();
      if (rc == SQLITE_ROW) {
        known = true;
        // The new revision must be strictly higher: with 5 stored, a put of 5 is a conflict and 6
        // goes on.
        if (row.rev <= fromDb(s.columnInt(0))) return PutOutcome::conflict;
        // A tombstone adds 0, since it holds no counted bytes. Replacing 144 bytes with 200 makes
        // the vault grow by 56.
        replaced += s.columnInt(1);
      } else if (rc != SQLITE_DONE) {
        return std::unexpected(dbError(impl_->db, "read item"));
      }
    }
    // The vault keeps its number of entries and of bytes, so the quota costs no scan.
    const std::int64_t grows = recordBytes(row) - replaced;
    {
      Stmt q(impl_->db, "SELECT entries, bytes FROM vaults WHERE id = ?1");
      if (!q) return std::unexpected(dbError(impl_->db, "prepare"));
      q.text(1, vault);
      if (q.step() != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "read quota"));
      // Only a new id needs a free entry; a known one already has its place, even as a tombstone.
      // With a quota of 100, the put is accepted at 99 entries and refused at 100.
      if (!known && static_cast<std::size_t>(q.columnInt(0)) >= quota.entries)
        return PutOutcome::quota;
      // A put that does not grow the vault passes even when the vault is over its quota. With a
      // quota of 1000 and 900 used, growing by 100 is stored and by 101 is refused.
      if (grows > 0 &&
          static_cast<std::uint64_t>(q.columnInt(1)) + static_cast<std::uint64_t>(grows) >
              quota.bytes)
        return PutOutcome::quota;
    }
    if (auto r = impl_->adjustCounts(vault, known ? 0 : 1, grows); !r)
      return std::unexpected(r.error());
    {
      // The item takes the tombstone's place, so the manifest does not list the id as both present
      // and deleted.
      Stmt d(impl_->db, "DELETE FROM tombstones WHERE vault_id = ?1 AND id = ?2");
      if (!d) return std::unexpected(dbError(impl_->db, "prepare"));
      d.text(1, vault).text(2, id);
      if (d.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "put item"));
    }
    Stmt s(impl_->db,
           "INSERT OR REPLACE INTO items (vault_id, id, rev, ct, mac, oneshot) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault).text(2, id).integer(3, toDb(row.rev)).text(4, row.ct).text(5, row.mac);
    s.integer(6, row.oneshot ? 1 : 0);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "put item"));
    return PutOutcome::stored;
  });
}

Result<DeleteOutcome> SqliteStore::deleteItem(std::string_view vault, std::string_view id,
                                              std::optional<std::uint64_t> wanted,
                                              std::string_view mac) {
  return impl_->tx<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
    Stmt s(impl_->db,
           "SELECT rev, length(ct) + length(mac) FROM items WHERE vault_id = ?1 AND id = ?2");
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault).text(2, id);
    const int rc = s.step();
    // An id that was already deleted also ends here, and its tombstone keeps its revision and mac.
    if (rc == SQLITE_DONE) return DeleteOutcome::unknown;
    if (rc != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "read item"));
    const std::uint64_t stored = fromDb(s.columnInt(0));
    const std::int64_t held = s.columnInt(1);
    const std::uint64_t rev = wanted.value_or(stored);
    // With 5 stored, a delete at 4 is a conflict, while 5 or 7 is accepted. After a delete at 7
    // the tombstone holds 7, so the next put needs at least 8.
    if (rev < stored) return DeleteOutcome::conflict;
    Stmt d(impl_->db, "DELETE FROM items WHERE vault_id = ?1 AND id = ?2");
    if (!d) return std::unexpected(dbError(impl_->db, "prepare"));
    d.text(1, vault).text(2, id);
    if (d.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "delete item"));
    Stmt t(impl_->db,
           "INSERT OR REPLACE INTO tombstones (vault_id, id, rev, mac) VALUES (?1, ?2, ?3, ?4)");
    if (!t) return std::unexpected(dbError(impl_->db, "prepare"));
    t.text(1, vault).text(2, id).integer(3, toDb(rev)).text(4, mac);
    if (t.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "delete item"));
    // Only the bytes are given back. The tombstone takes over the item's entry, so the entry count
    // stays the same.
    if (auto r = impl_->adjustBytes(vault, -held); !r) return std::unexpected(r.error());
    return DeleteOutcome::deleted;
  });
}

Result<std::optional<std::string>> SqliteStore::bootstrap(std::string_view vault) {
  std::lock_guard lk(impl_->mu);
  Stmt s(impl_->db, "SELECT bootstrap FROM vaults WHERE id = ?1");
  if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
  s.text(1, vault);
  const int rc = s.step();
  // An unknown vault and a vault without a document look the same to the caller, which answers 404
  // for both.
  if (rc == SQLITE_DONE || (rc == SQLITE_ROW && s.columnNull(0)))
    return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(dbError(impl_->db, "read bootstrap"));
  return std::optional<std::string>(s.columnText(0));
}

Result<void> SqliteStore::putBootstrap(std::string_view vault, std::string_view doc) {
  return impl_->tx<void>([&]() -> Result<void> {
    // An unknown vault matches no row and still counts as success. The route calls this only after
    // it has authorised the caller against the vault's tokens.
    Stmt s(impl_->db, "UPDATE vaults SET bootstrap = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
    s.text(1, vault).text(2, doc);
    if (s.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "put bootstrap"));
    return {};
  });
}

// Removes items and tombstones but keeps the vault row, its tokens and its bootstrap, so a later
// request still authenticates and learns that the vault has expired. Repeating it is harmless.
Result<void> SqliteStore::dropRecords(std::string_view vault) {
  return impl_->tx<void>([&]() -> Result<void> {
    for (const char* sql :
         {"DELETE FROM items WHERE vault_id = ?1", "DELETE FROM tombstones WHERE vault_id = ?1"}) {
      Stmt s(impl_->db, sql);
      if (!s) return std::unexpected(dbError(impl_->db, "prepare"));
      s.text(1, vault);
      if (s.step() != SQLITE_DONE) return std::unexpected(dbError(impl_->db, "drop records"));
    }
    // The large negative delta relies on the clamp at 0 to clear the counter: 5000 bytes minus
    // 4611686018427387904 is stored as 0. The entries below are cleared in the same way.
    if (auto r = impl_->adjustBytes(vault, std::numeric_limits<std::int64_t>::min() / 2); !r)
      return r;
    return impl_->adjustEntries(vault, std::numeric_limits<std::int32_t>::min());
  });
}

}  // namespace velmora::syncserver
