// The sync server's store on PostgreSQL (libpq), for several server processes on one database.
//
// Concurrency: every change locks its vault's row (SELECT ... FOR UPDATE) before it reads what it
// decides on, so changes to one vault run one after another whichever process serves them, and
// each statement under READ COMMITTED then sees every change committed before it. Reads that
// decide nothing (the manifest, a record that is not one-shot, tokens) take no lock; a manifest is
// one statement, so its two lists come from one snapshot. A record put, the bulk of a first push,
// is one call of the schema's function put_item, which keeps the same order (lock, then check,
// then write) in one round trip. Deadlocks and serialisation failures (a database set to a
// stricter isolation level by default) are retried a few times.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/detail/utf8.hpp"

namespace velmora::syncserver {
namespace {

// --- Schema ------------------------------------------------------------------------------------

// Held while the schema is created or upgraded, so servers starting at once do it one at a time.
constexpr const char* kSchemaLockKey = "7310030893147926529";

// Step N brings a database from version N-1 to N. Ids are compared byte by byte, as SQLite does
// and whatever the database's locale.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE vaults (
  id text COLLATE "C" PRIMARY KEY,
  expires_at bigint NOT NULL DEFAULT 0,
  created_at bigint NOT NULL,
  bootstrap text,
  entries bigint NOT NULL DEFAULT 0,
  bytes bigint NOT NULL DEFAULT 0
);
CREATE TABLE tokens (
  seq bigserial PRIMARY KEY,
  vault_id text COLLATE "C" NOT NULL REFERENCES vaults(id),
  label text NOT NULL,
  hash bytea NOT NULL,
  created_at bigint NOT NULL,
  revoked_at bigint
);
CREATE INDEX tokens_vault ON tokens (vault_id, seq);
CREATE TABLE items (
  vault_id text COLLATE "C" NOT NULL,
  id text COLLATE "C" NOT NULL,
  rev bigint NOT NULL,
  ct text NOT NULL,
  mac text NOT NULL,
  oneshot boolean NOT NULL DEFAULT false,
  PRIMARY KEY (vault_id, id)
);
CREATE TABLE tombstones (
  vault_id text COLLATE "C" NOT NULL,
  id text COLLATE "C" NOT NULL,
  rev bigint NOT NULL,
  mac text NOT NULL,
  PRIMARY KEY (vault_id, id)
);
-- A record put, the hot path of a first push, in one round trip: the vault's row is locked first,
-- and each statement of a volatile function sees what was committed before it ran, so the
-- revision and quota checks read the state no other put can change until this one commits.
-- Revisions are unsigned: flipping the sign bit orders them as signed numbers.
CREATE FUNCTION put_item(p_vault text, p_id text, p_rev bigint, p_ct text, p_mac text,
                         p_oneshot boolean, p_max_entries bigint, p_max_bytes bigint)
RETURNS text LANGUAGE plpgsql AS $fn$
DECLARE
  v_entries bigint;
  v_bytes bigint;
  v_rev bigint;
  v_held bigint := 0;
  v_known boolean := false;
  v_grows bigint;
  c_sign constant bigint := -9223372036854775808;
BEGIN
  SELECT entries, bytes INTO v_entries, v_bytes FROM vaults WHERE id = p_vault FOR UPDATE;
  IF NOT FOUND THEN
    RETURN 'missing';
  END IF;
  SELECT rev, octet_length(ct) + octet_length(mac) INTO v_rev, v_held
    FROM items WHERE vault_id = p_vault AND id = p_id;
  IF FOUND THEN
    v_known := true;
    IF (p_rev # c_sign) <= (v_rev # c_sign) THEN
      RETURN 'conflict';
    END IF;
  ELSE
    v_held := 0;
  END IF;
  SELECT rev INTO v_rev FROM tombstones WHERE vault_id = p_vault AND id = p_id;
  IF FOUND THEN
    v_known := true;
    IF (p_rev # c_sign) <= (v_rev # c_sign) THEN
      RETURN 'conflict';
    END IF;
  END IF;
  v_grows := octet_length(p_ct) + octet_length(p_mac) - v_held;
  IF NOT v_known AND v_entries >= p_max_entries THEN
    RETURN 'quota';
  END IF;
  IF v_grows > 0 AND v_bytes::numeric + v_grows > p_max_bytes THEN
    RETURN 'quota';
  END IF;
  DELETE FROM tombstones WHERE vault_id = p_vault AND id = p_id;
  UPDATE vaults SET entries = entries + CASE WHEN v_known THEN 0 ELSE 1 END,
                    bytes = greatest(bytes + v_grows, 0)
    WHERE id = p_vault;
  INSERT INTO items (vault_id, id, rev, ct, mac, oneshot)
    VALUES (p_vault, p_id, p_rev, p_ct, p_mac, p_oneshot)
    ON CONFLICT (vault_id, id) DO UPDATE SET rev = excluded.rev, ct = excluded.ct,
      mac = excluded.mac, oneshot = excluded.oneshot;
  RETURN 'stored';
END
$fn$;
)",
};
static_assert(std::size(kMigrations) == schemaVersion);

// --- Statements ----------------------------------------------------------------------------------

enum class Q {
  begin,
  commit,
  rollback,
  ping,
  vaultExpiry,
  tokens,
  access,
  lockVault,
  insertVault,
  insertToken,
  revoke,
  manifest,
  readItem,
  takeOneShot,
  putItem,
  deletedState,
  deleteItem,
  bootstrap,
  putBootstrap,
  dropRecords,
  count
};

struct Statement {
  Q q;
  const char* name;
  const char* sql;
};

// Revisions are unsigned 64-bit numbers kept in bigint with their bits unchanged (as in the
// SQLite store), so they are compared after reading back, never in SQL.
constexpr Statement kStatements[] = {
    {Q::begin, "begin", "BEGIN"},
    {Q::commit, "commit", "COMMIT"},
    {Q::rollback, "rollback", "ROLLBACK"},
    {Q::ping, "ping", "SELECT 1"},
    {Q::vaultExpiry, "vault_expiry", "SELECT expires_at FROM vaults WHERE id = $1"},
    {Q::tokens, "tokens",
     "SELECT label, encode(hash, 'hex'), revoked_at FROM tokens WHERE vault_id = $1 ORDER BY seq"},
    {Q::access, "access",
     "SELECT v.expires_at, t.label, encode(t.hash, 'hex'), t.revoked_at FROM vaults v "
     "LEFT JOIN tokens t ON t.vault_id = v.id WHERE v.id = $1 ORDER BY t.seq"},
    {Q::lockVault, "lock_vault", "SELECT entries, bytes FROM vaults WHERE id = $1 FOR UPDATE"},
    {Q::insertVault, "insert_vault",
     "INSERT INTO vaults (id, expires_at, created_at) VALUES ($1, $2, $3) "
     "ON CONFLICT (id) DO NOTHING"},
    {Q::insertToken, "insert_token",
     "INSERT INTO tokens (vault_id, label, hash, created_at) VALUES ($1, $2, decode($3, 'hex'), "
     "$4)"},
    {Q::revoke, "revoke",
     "UPDATE tokens SET revoked_at = $3 WHERE vault_id = $1 AND label = $2 AND revoked_at IS NULL"},
    {Q::manifest, "manifest",
     "SELECT 0, id, rev, mac FROM items WHERE vault_id = $1 UNION ALL "
     "SELECT 1, id, rev, mac FROM tombstones WHERE vault_id = $1 ORDER BY 1, 2"},
    {Q::readItem, "read_item",
     "SELECT rev, ct, mac, oneshot FROM items WHERE vault_id = $1 AND id = $2"},
    {Q::takeOneShot, "take_one_shot",
     "WITH taken AS (DELETE FROM items WHERE vault_id = $1 AND id = $2 AND oneshot "
     "RETURNING rev, ct, mac), counted AS (UPDATE vaults SET entries = greatest(entries - 1, 0), "
     "bytes = greatest(bytes - (SELECT octet_length(ct) + octet_length(mac) FROM taken), 0) "
     "WHERE id = $1 AND EXISTS (SELECT 1 FROM taken)) SELECT rev, ct, mac FROM taken"},
    {Q::putItem, "put_item", "SELECT put_item($1, $2, $3, $4, $5, $6, $7, $8)"},
    {Q::deletedState, "deleted_state",
     "SELECT rev, octet_length(ct) + octet_length(mac) FROM items WHERE vault_id = $1 AND id = $2"},
    {Q::deleteItem, "delete_item",
     "WITH gone AS (DELETE FROM items WHERE vault_id = $1 AND id = $2), "
     "counted AS (UPDATE vaults SET bytes = greatest(bytes - $5, 0) WHERE id = $1) "
     "INSERT INTO tombstones (vault_id, id, rev, mac) VALUES ($1, $2, $3, $4) "
     "ON CONFLICT (vault_id, id) DO UPDATE SET rev = excluded.rev, mac = excluded.mac"},
    {Q::bootstrap, "bootstrap", "SELECT bootstrap FROM vaults WHERE id = $1"},
    {Q::putBootstrap, "put_bootstrap", "UPDATE vaults SET bootstrap = $2 WHERE id = $1"},
    {Q::dropRecords, "drop_records",
     "WITH a AS (DELETE FROM items WHERE vault_id = $1), "
     "b AS (DELETE FROM tombstones WHERE vault_id = $1) "
     "UPDATE vaults SET entries = 0, bytes = 0 WHERE id = $1"},
};
static_assert(std::size(kStatements) == static_cast<std::size_t>(Q::count));

const Statement& statement(Q q) {
  return kStatements[static_cast<std::size_t>(q)];
}

// The values of one statement: text as it is (binary format: no terminator and no escaping to
// go wrong), numbers and booleans as their text form. Lives until the statement has run.
class Params {
 public:
  Params& text(std::string_view s) { return add(s.data(), s.size(), 1); }
  Params& integer(std::int64_t v) {
    numbers_[n_] = std::to_string(v);
    return add(numbers_[n_].c_str(), numbers_[n_].size(), 0);
  }
  Params& rev(std::uint64_t v) { return integer(static_cast<std::int64_t>(v)); }
  Params& boolean(bool b) { return add(b ? "t" : "f", 1, 0); }

  int size() const { return n_; }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  static constexpr int kMax = 8;
  Params& add(const char* p, std::size_t len, int format) {
    values_[n_] = p;
    lengths_[n_] = static_cast<int>(len);
    formats_[n_] = format;
    ++n_;
    return *this;
  }
  std::array<const char*, kMax> values_{};
  std::array<int, kMax> lengths_{}, formats_{};
  std::array<std::string, kMax> numbers_;
  int n_ = 0;
};

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = util::detail::decodeRune(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

std::int64_t intValue(const PGresult* r, int row, int col) {
  const char* p = PQgetvalue(r, row, col);
  std::int64_t v = 0;
  std::from_chars(p, p + std::strlen(p), v);
  return v;
}
std::string textValue(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}
bool isNull(const PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) != 0;
}

// The first line of the server's message only: its detail lines may quote values of a row.
std::string primaryMessage(const PGresult* r, PGconn* c) {
  const char* m = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = m ? m : (c ? PQerrorMessage(c) : "no connection");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// SQLSTATEs after which the same transaction may simply run again.
bool retryable(std::string_view state) {
  return state == "40001" || state == "40P01";
}
// SQLSTATEs of a database that is gone or going: the connection is not used again.
bool connectionLost(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

constexpr int kMaxAttempts = 5;

// One connection with its statements prepared.
struct Conn {
  PGconn* pg = nullptr;
  bool broken = false;
  std::string lastState;  // SQLSTATE of the last failure

  ~Conn() { PQfinish(pg); }
};

}  // namespace

struct PgStore::Impl {
  std::string conninfo;
  PgOptions opt;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> idle;
  std::size_t open = 0;  // connections made and not yet dropped, idle or lent

  util::Error unavailable(const std::string& why) const {
    return util::Error::wrapText("sync server: the database cannot be reached: " + why,
                                 storeUnavailable());
  }

  // A new connection, with every statement prepared unless `prepare` is false (the schema
  // may not exist yet).
  Result<std::unique_ptr<Conn>> connect(bool prepare = true) {
    // The caller's string comes last, so its own settings win.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "velmora-sync-server", conninfo.c_str(), nullptr};
    auto c = std::make_unique<Conn>();
    c->pg = PQconnectdbParams(keys, values, 1);
    if (!c->pg || PQstatus(c->pg) != CONNECTION_OK)
      return std::unexpected(unavailable(primaryMessage(nullptr, c->pg)));
    // The server's notices (a table that already exists, say) are no business of the log.
    PQsetNoticeProcessor(
        c->pg, [](void*, const char*) {}, nullptr);
    if (prepare) {
      if (auto r = prepareAll(*c); !r) return std::unexpected(r.error());
    }
    return c;
  }

  Result<void> prepareAll(Conn& c) {
    for (const auto& s : kStatements) {
      PgResult r(PQprepare(c.pg, s.name, s.sql, 0, nullptr));
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) continue;
      if (PQstatus(c.pg) != CONNECTION_OK)
        return std::unexpected(unavailable(primaryMessage(r.get(), c.pg)));
      return std::unexpected(util::Error("sync server: database: prepare " + std::string(s.name) +
                                         ": " + primaryMessage(r.get(), c.pg)));
    }
    return {};
  }

  // A connection of the pool, made when none is idle and the pool has room; waits for one
  // otherwise, up to `acquireWait`.
  Result<std::unique_ptr<Conn>> acquire() {
    std::unique_lock lk(mu);
    if (!freed.wait_for(lk, opt.acquireWait, [&] { return !idle.empty() || open < opt.poolSize; }))
      return std::unexpected(unavailable("no free connection"));
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    ++open;
    lk.unlock();
    auto c = connect();
    if (!c) drop();
    return c;
  }

  void release(std::unique_ptr<Conn> c) {
    if (c->broken) {
      c.reset();
      drop();
      return;
    }
    std::lock_guard lk(mu);
    idle.push_back(std::move(c));
    freed.notify_one();
  }
  void drop() {
    std::lock_guard lk(mu);
    --open;
    freed.notify_one();
  }

  // Runs one prepared statement; a failure notes its SQLSTATE on the connection and marks a
  // lost connection broken.
  Result<PgResult> run(Conn& c, Q q, const Params& p = Params()) {
    const Statement& s = statement(q);
    PgResult r(PQexecPrepared(c.pg, s.name, p.size(), p.values(), p.lengths(), p.formats(), 0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    const char* code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    c.lastState = code ? code : "";
    const std::string why = std::string(s.name) + ": " + primaryMessage(r.get(), c.pg);
    if (PQstatus(c.pg) != CONNECTION_OK || connectionLost(c.lastState)) {
      c.broken = true;
      return std::unexpected(unavailable(why));
    }
    return std::unexpected(util::Error("sync server: database: " + why));
  }

  // Runs `body(conn)` in one transaction on a pooled connection, committing when it succeeds and
  // running it again after a deadlock or a serialisation failure. `transaction` false runs a
  // single statement on its own (it is its own transaction).
  template <class T, class Body>
  Result<T> with(bool transaction, Body&& body) {
    Result<T> last = std::unexpected(util::Error("sync server: database: no attempt"));
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      auto c = acquire();
      if (!c) return std::unexpected(c.error());
      Conn& conn = **c;
      conn.lastState.clear();
      last = attemptOnce<T>(conn, transaction, body);
      const bool again = !last && !conn.broken && retryable(conn.lastState);
      release(std::move(*c));
      if (!again) return last;
      // Let the other transaction finish before this one tries again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
    return last;
  }

  template <class T, class Body>
  Result<T> attemptOnce(Conn& conn, bool transaction, Body& body) {
    if (!transaction) return body(conn);
    if (auto b = run(conn, Q::begin); !b) return std::unexpected(b.error());
    Result<T> r = body(conn);
    if (r) {
      if (auto c = run(conn, Q::commit); !c) r = std::unexpected(c.error());
    }
    // A failed statement or commit leaves the transaction aborted; ending it readies the
    // connection for the next caller.
    if (!r && !conn.broken) {
      const std::string state = conn.lastState;
      (void)run(conn, Q::rollback);
      conn.lastState = state;
    }
    return r;
  }

  template <class T, class Body>
  Result<T> tx(Body&& body) {
    return with<T>(true, std::forward<Body>(body));
  }
  template <class T, class Body>
  Result<T> single(Body&& body) {
    return with<T>(false, std::forward<Body>(body));
  }

  // Locks the vault's row for the rest of the transaction: its counts, or nothing when the vault
  // does not exist.
  struct Counts {
    std::int64_t entries = 0, bytes = 0;
  };
  Result<std::optional<Counts>> lockVault(Conn& c, std::string_view vault) {
    auto r = run(c, Q::lockVault, Params().text(vault));
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<Counts>();
    return std::optional<Counts>(Counts{intValue(r->get(), 0, 0), intValue(r->get(), 0, 1)});
  }

  Result<std::vector<TokenRow>> tokenRows(Conn& c, std::string_view vault) {
    auto r = run(c, Q::tokens, Params().text(vault));
    if (!r) return std::unexpected(r.error());
    std::vector<TokenRow> rows;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
      auto hash = util::hexDecode(textValue(res, i, 1));
      TokenRow t{textValue(res, i, 0), hash ? std::move(*hash) : util::Bytes(), std::nullopt};
      if (!isNull(res, i, 2)) t.revokedAt = intValue(res, i, 2);
      rows.push_back(std::move(t));
    }
    return rows;
  }

  // Inserts the vault unless it exists; whether this call made it.
  Result<bool> insertVault(Conn& c, std::string_view vault, std::int64_t expiresAt,
                           std::int64_t now) {
    auto r = run(c, Q::insertVault, Params().text(vault).integer(expiresAt).integer(now));
    if (!r) return std::unexpected(r.error());
    return std::string_view(PQcmdTuples(r->get())) == "1";
  }

  Result<void> insertToken(Conn& c, std::string_view vault, std::string_view label,
                           util::ByteView hash, std::int64_t now) {
    const std::string hex = util::hexEncode(hash);
    auto r = run(c, Q::insertToken, Params().text(vault).text(label).text(hex).integer(now));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Creates the tables or upgrades them to `schemaVersion`, under an advisory lock that servers
  // starting at the same time queue on.
  Result<void> migrate(Conn& c) {
    const auto exec = [&](const char* sql) -> Result<void> {
      PgResult r(PQexec(c.pg, sql));
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return {};
      if (PQstatus(c.pg) != CONNECTION_OK)
        return std::unexpected(unavailable(primaryMessage(r.get(), c.pg)));
      return std::unexpected(
          util::Error("sync server: database: schema: " + primaryMessage(r.get(), c.pg)));
    };
    const auto execParams = [&](const char* sql, const char* value) -> Result<PgResult> {
      const char* values[] = {value};
      PgResult r(PQexecParams(c.pg, sql, value ? 1 : 0, nullptr, values, nullptr, nullptr, 0));
      const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
      return std::unexpected(
          util::Error("sync server: database: schema: " + primaryMessage(r.get(), c.pg)));
    };
    const auto upgrade = [&]() -> Result<void> {
      if (auto r = execParams("SELECT pg_advisory_xact_lock($1::bigint)", kSchemaLockKey); !r)
        return std::unexpected(r.error());
      if (auto r = exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)"); !r)
        return r;
      auto v = execParams("SELECT coalesce(max(version), 0) FROM schema_version", nullptr);
      if (!v) return std::unexpected(v.error());
      const std::int64_t version = intValue(v->get(), 0, 0);
      if (version > schemaVersion)
        return std::unexpected(util::Error("sync server: the database has schema version " +
                                           std::to_string(version) + ", newer than this server's " +
                                           std::to_string(schemaVersion)));
      if (version == schemaVersion) return {};
      for (std::int64_t step = version; step < schemaVersion; ++step)
        if (auto r = exec(kMigrations[step]); !r) return r;
      if (auto r = exec("DELETE FROM schema_version"); !r) return r;
      const std::string now = std::to_string(schemaVersion);
      if (auto r =
              execParams("INSERT INTO schema_version (version) VALUES ($1::integer)", now.c_str());
          !r)
        return std::unexpected(r.error());
      return {};
    };
    if (auto b = exec("BEGIN"); !b) return b;
    auto r = upgrade();
    if (r) r = exec("COMMIT");
    if (!r) (void)exec("ROLLBACK");
    return r;
  }
};

bool PgStore::isUri(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::optional<std::string> PgStore::conninfoProblem(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    // libpq's message names the fault; it never repeats a password.
    std::string why = err ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "the database connection string cannot be used: " + why;
  }
  bool password = false;
  for (const PQconninfoOption* o = opts; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) password = true;
  PQconninfoFree(opts);
  if (password)
    return "the database connection string carries a password, which every user of the machine "
           "could read: keep it in a password file (PGPASSFILE) or a service file";
  return std::nullopt;
}

PgStore::PgStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgStore::~PgStore() = default;

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& conninfo, PgOptions options) {
  if (auto bad = conninfoProblem(conninfo))
    return std::unexpected(util::Error("sync server: " + *bad));
  if (options.poolSize == 0) options.poolSize = 1;
  auto impl = std::make_unique<Impl>();
  impl->conninfo = conninfo;
  impl->opt = options;
  auto first = impl->connect(false);
  if (!first) return std::unexpected(first.error());
  if (auto r = impl->migrate(**first); !r) return std::unexpected(r.error());
  if (auto r = impl->prepareAll(**first); !r) return std::unexpected(r.error());
  impl->open = 1;
  impl->idle.push_back(std::move(*first));
  return std::unique_ptr<PgStore>(new PgStore(std::move(impl)));
}

Result<void> PgStore::ping() {
  // A connection lost since its last use fails once; the health check asks a fresh one before it
  // says the database is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = impl_->single<void>([&](Conn& c) -> Result<void> {
      if (auto p = impl_->run(c, Q::ping); !p) return std::unexpected(p.error());
      return {};
    });
    if (r || !r.error().is(storeUnavailable()) || attempt == 1) return r;
  }
  return {};
}

Result<std::optional<std::int64_t>> PgStore::vaultExpiry(std::string_view vault) {
  return impl_->single<std::optional<std::int64_t>>(
      [&](Conn& c) -> Result<std::optional<std::int64_t>> {
        auto r = impl_->run(c, Q::vaultExpiry, Params().text(vault));
        if (!r) return std::unexpected(r.error());
        if (PQntuples(r->get()) == 0) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(intValue(r->get(), 0, 0));
      });
}

Result<std::vector<TokenRow>> PgStore::tokens(std::string_view vault) {
  return impl_->single<std::vector<TokenRow>>([&](Conn& c) { return impl_->tokenRows(c, vault); });
}

Result<VaultAccess> PgStore::access(std::string_view vault) {
  // One statement: the expiry and the tokens come from one snapshot, in one round trip.
  return impl_->single<VaultAccess>([&](Conn& c) -> Result<VaultAccess> {
    auto r = impl_->run(c, Q::access, Params().text(vault));
    if (!r) return std::unexpected(r.error());
    VaultAccess a;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
      a.expiry = intValue(res, i, 0);
      if (isNull(res, i, 2)) continue;  // a vault without tokens
      auto hash = util::hexDecode(textValue(res, i, 2));
      TokenRow t{textValue(res, i, 1), hash ? std::move(*hash) : util::Bytes(), std::nullopt};
      if (!isNull(res, i, 3)) t.revokedAt = intValue(res, i, 3);
      a.tokens.push_back(std::move(t));
    }
    return a;
  });
}

Result<RegisterOutcome> PgStore::registerHash(std::string_view vault, std::string_view label,
                                              util::ByteView hash, std::int64_t now) {
  return impl_->tx<RegisterOutcome>([&](Conn& c) -> Result<RegisterOutcome> {
    auto made = impl_->insertVault(c, vault, 0, now);
    if (!made) return std::unexpected(made.error());
    if (*made) {
      if (auto r = impl_->insertToken(c, vault, label, hash, now); !r)
        return std::unexpected(r.error());
      return RegisterOutcome::created;
    }
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    auto rows = impl_->tokenRows(c, vault);
    if (!rows) return std::unexpected(rows.error());
    return registerOutcomeFor(*rows, hash);
  });
}

Result<RegisterOutcome> PgStore::registerIssued(std::string_view vault, util::ByteView hash,
                                                std::int64_t expiresAt, std::int64_t now) {
  return impl_->tx<RegisterOutcome>([&](Conn& c) -> Result<RegisterOutcome> {
    auto made = impl_->insertVault(c, vault, expiresAt, now);
    if (!made) return std::unexpected(made.error());
    if (!*made) return RegisterOutcome::taken;
    if (auto r = impl_->insertToken(c, vault, legacyLabel, hash, now); !r)
      return std::unexpected(r.error());
    return RegisterOutcome::created;
  });
}

Result<TokenOutcome> PgStore::addToken(std::string_view vault, std::string_view label,
                                       util::ByteView hash, std::int64_t now) {
  return impl_->tx<TokenOutcome>([&](Conn& c) -> Result<TokenOutcome> {
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    auto rows = impl_->tokenRows(c, vault);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& t : *rows)
      if (util::constantTimeEqual(t.hash, hash)) return TokenOutcome::duplicate;
    if (auto r = impl_->insertToken(c, vault, label, hash, now); !r)
      return std::unexpected(r.error());
    return TokenOutcome::added;
  });
}

Result<bool> PgStore::revokeToken(std::string_view vault, std::string_view label,
                                  std::int64_t now) {
  // A label from a request path may hold bytes that are no UTF-8 text; no stored label is such.
  if (!validUtf8(label)) return false;
  return impl_->tx<bool>([&](Conn& c) -> Result<bool> {
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    auto r = impl_->run(c, Q::revoke, Params().text(vault).text(label).integer(now));
    if (!r) return std::unexpected(r.error());
    return std::string_view(PQcmdTuples(r->get())) != "0";
  });
}

Result<Manifest> PgStore::manifest(std::string_view vault) {
  return impl_->single<Manifest>([&](Conn& c) -> Result<Manifest> {
    auto r = impl_->run(c, Q::manifest, Params().text(vault));
    if (!r) return std::unexpected(r.error());
    Manifest m;
    const PGresult* res = r->get();
    for (int i = 0; i < PQntuples(res); ++i) {
      ManifestRow row{textValue(res, i, 1), static_cast<std::uint64_t>(intValue(res, i, 2)),
                      textValue(res, i, 3)};
      (intValue(res, i, 0) == 0 ? m.items : m.deleted).push_back(std::move(row));
    }
    return m;
  });
}

Result<std::optional<ItemRow>> PgStore::takeItem(std::string_view vault, std::string_view id) {
  const auto read = [&](Conn& c) -> Result<std::optional<ItemRow>> {
    auto r = impl_->run(c, Q::readItem, Params().text(vault).text(id));
    if (!r) return std::unexpected(r.error());
    const PGresult* res = r->get();
    if (PQntuples(res) == 0) return std::optional<ItemRow>();
    return std::optional<ItemRow>(ItemRow{static_cast<std::uint64_t>(intValue(res, 0, 0)),
                                          textValue(res, 0, 1), textValue(res, 0, 2),
                                          PQgetvalue(res, 0, 3)[0] == 't'});
  };
  auto seen = impl_->single<std::optional<ItemRow>>(read);
  if (!seen || !*seen || !(*seen)->oneshot) return seen;
  // A one-shot record: the one delete that finds it serves it; a reader that loses the race
  // finds it gone (or replaced by a later put, which it then reads).
  return impl_->tx<std::optional<ItemRow>>([&](Conn& c) -> Result<std::optional<ItemRow>> {
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    auto r = impl_->run(c, Q::takeOneShot, Params().text(vault).text(id));
    if (!r) return std::unexpected(r.error());
    const PGresult* res = r->get();
    if (PQntuples(res) == 1)
      return std::optional<ItemRow>(ItemRow{static_cast<std::uint64_t>(intValue(res, 0, 0)),
                                            textValue(res, 0, 1), textValue(res, 0, 2), true});
    return read(c);
  });
}

Result<PutOutcome> PgStore::putItem(std::string_view vault, std::string_view id, const ItemRow& row,
                                    const Quota& quota) {
  // Limits past what a bigint holds are no limit.
  static constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
  const auto limit = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, most)); };
  return impl_->single<PutOutcome>([&](Conn& c) -> Result<PutOutcome> {
    auto r = impl_->run(c, Q::putItem,
                        Params()
                            .text(vault)
                            .text(id)
                            .rev(row.rev)
                            .text(row.ct)
                            .text(row.mac)
                            .boolean(row.oneshot)
                            .integer(limit(quota.entries))
                            .integer(limit(quota.bytes)));
    if (!r) return std::unexpected(r.error());
    const std::string outcome = textValue(r->get(), 0, 0);
    if (outcome == "stored") return PutOutcome::stored;
    if (outcome == "conflict") return PutOutcome::conflict;
    if (outcome == "quota") return PutOutcome::quota;
    return std::unexpected(util::Error("sync server: database: no such vault"));
  });
}

Result<DeleteOutcome> PgStore::deleteItem(std::string_view vault, std::string_view id,
                                          std::optional<std::uint64_t> wanted,
                                          std::string_view mac) {
  return impl_->tx<DeleteOutcome>([&](Conn& c) -> Result<DeleteOutcome> {
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    auto st = impl_->run(c, Q::deletedState, Params().text(vault).text(id));
    if (!st) return std::unexpected(st.error());
    if (PQntuples(st->get()) == 0) return DeleteOutcome::unknown;
    const auto stored = static_cast<std::uint64_t>(intValue(st->get(), 0, 0));
    const std::int64_t held = intValue(st->get(), 0, 1);
    const std::uint64_t rev = wanted.value_or(stored);
    if (rev < stored) return DeleteOutcome::conflict;
    auto w = impl_->run(c, Q::deleteItem,
                        Params().text(vault).text(id).rev(rev).text(mac).integer(held));
    if (!w) return std::unexpected(w.error());
    return DeleteOutcome::deleted;
  });
}

Result<std::optional<std::string>> PgStore::bootstrap(std::string_view vault) {
  return impl_->single<std::optional<std::string>>(
      [&](Conn& c) -> Result<std::optional<std::string>> {
        auto r = impl_->run(c, Q::bootstrap, Params().text(vault));
        if (!r) return std::unexpected(r.error());
        if (PQntuples(r->get()) == 0 || isNull(r->get(), 0, 0)) return std::optional<std::string>();
        return std::optional<std::string>(textValue(r->get(), 0, 0));
      });
}

Result<void> PgStore::putBootstrap(std::string_view vault, std::string_view doc) {
  return impl_->single<void>([&](Conn& c) -> Result<void> {
    if (auto r = impl_->run(c, Q::putBootstrap, Params().text(vault).text(doc)); !r)
      return std::unexpected(r.error());
    return {};
  });
}

Result<void> PgStore::dropRecords(std::string_view vault) {
  return impl_->tx<void>([&](Conn& c) -> Result<void> {
    // The lock first: the deletes then see every record committed before it.
    if (auto l = impl_->lockVault(c, vault); !l) return std::unexpected(l.error());
    if (auto r = impl_->run(c, Q::dropRecords, Params().text(vault)); !r)
      return std::unexpected(r.error());
    return {};
  });
}

}  // namespace velmora::syncserver
