// velmora-sync-server: the sync server of the system, as a library (the executable is main.cpp).
//
// It keeps, per vault, sealed record blobs with their revisions and MACs, signed deletions
// (tombstones), the public join data (bootstrap document) and the SHA-256 hashes of the bearer
// tokens that may act on the vault. It never sees a key or a plaintext, and it stores no token:
// a bearer is 64 hexadecimal characters whose decoded bytes are hashed and compared, in constant
// time, with the stored hashes.
//
//   syncserver::SqliteStore::open("/var/lib/velmora/sync.db")  // the storage, one process
//   syncserver::PgStore::open("postgresql://sync@db/velmora")  // or shared by several processes
//   syncserver::Server srv(store, {});                        // routes under /v1/vaults/<id>/
//   int port = srv.bind("127.0.0.1", 0);                      // then srv.listen() on a thread
//
// Rules the routes keep:
//  - every route but registration and the bootstrap download needs a live bearer of the vault;
//    a missing, malformed or revoked bearer and an unknown vault answer 401;
//  - a new vault is created only as `ServerOptions::registration` allows (403 closed, 401 without
//    the registration token) and within a number per client address and hour (429); a
//    registration for a vault the server keeps is answered in every mode;
//  - registration with a token hash puts it under the given label ("root" is the root token):
//    201 new vault, 200 hash already live, 403 vault closed (no live token left), 409 another
//    token; registration with an expiry (or an empty body) issues a token under "legacy":
//    201 {"token"}, 409 the id is taken;
//  - a put at or below the stored revision or tombstone is 409, above a tombstone it wins; a
//    delete is 404 for an unknown record, 409 below the stored revision, else a tombstone and 204
//    (a delete without a query takes the stored revision);
//    a one-shot record is served once and then gone; an expired vault drops its records and
//    answers 410 on its record routes;
//  - bodies are capped per route before they are read (413), malformed input answers 400 and
//    stores nothing, a vault holds at most `maxEntries` records and tombstones and
//    `vaultQuotaBytes` of records (507), which keeps its manifest under 8 MiB and its disk use
//    bounded;
//  - every change is one transaction, committed durably before the answer;
//  - GET /healthz (no credential) answers 200 {"status":"ok"} while the database answers, else
//    503 {"status":"unavailable"}; a route whose database cannot be reached answers 503.
//
// Thread safety: a `Server` serves each request on a thread of its own, up to a cap (see
// ServerOptions); the store serialises its own access. `requestLog()` may be read while the server
// runs. Ownership: the server borrows the store and the clock, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/httpd.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/record_limits.hpp"

namespace velmora::syncserver {

template <class T>
using Result = std::expected<T, util::Error>;

inline constexpr std::string_view rootLabel = "root";
inline constexpr std::string_view legacyLabel = "legacy";

// Caps on what a client may send or keep.
inline constexpr std::size_t maxSmallBody = 4096;       // register, token
inline constexpr std::size_t maxBootstrapBody = 65536;  // the bootstrap document
// One record put: exactly what the largest record the app makes needs.
inline constexpr std::size_t maxItemBody = util::maxRecordPutBody;
inline constexpr std::size_t maxEntries = 50000;  // records + tombstones per vault
inline constexpr std::uint64_t defaultVaultQuotaBytes = 1ull << 30;  // sealed records per vault
inline constexpr std::size_t maxLabelLen = 64;

struct TokenRow {
  std::string label;
  util::Bytes hash;  // SHA-256 of the decoded bearer
  std::optional<std::int64_t> revokedAt;
};

struct ItemRow {
  std::uint64_t rev = 0;
  std::string ct;  // standard base64, as the client sent it
  std::string mac;
  bool oneshot = false;
};

struct ManifestRow {
  std::string id;
  std::uint64_t rev = 0;
  std::string mac;
};

struct Manifest {
  std::vector<ManifestRow> items;
  std::vector<ManifestRow> deleted;
};

// What every authorised request reads first, in one go: the vault's expiry (nothing when the
// vault is unknown, 0 = none) and its token rows.
struct VaultAccess {
  std::optional<std::int64_t> expiry;
  std::vector<TokenRow> tokens;
};

enum class RegisterOutcome { created, alreadyLive, closed, taken };
// How a registration with `hash` fares against a vault it finds already there: the same live token
// again, a vault whose tokens are all revoked (closed), or one that other live tokens hold (taken).
// Compares in constant time; both stores answer by it.
[[nodiscard]] RegisterOutcome registerOutcomeFor(const std::vector<TokenRow>& tokens,
                                                 util::ByteView hash);
// What one vault may hold: records and tombstones, and the bytes of its records' blobs and MACs.
struct Quota {
  std::size_t entries = maxEntries;
  std::uint64_t bytes = defaultVaultQuotaBytes;
};
enum class PutOutcome { stored, conflict, quota };
enum class DeleteOutcome { deleted, unknown, conflict };
enum class TokenOutcome { added, duplicate };

// The version of the tables both stores keep. A store upgrades an older database when it opens
// it and refuses one made by a newer server.
inline constexpr int schemaVersion = 1;

// The cause a store puts under its error when the database cannot be reached (the route answers
// 503, not 500): `error.is(storeUnavailable())`.
[[nodiscard]] const util::Error& storeUnavailable();

// The storage behind the routes. Each call is one transaction; a change is durable when it
// returns. Ids and labels have been checked by the caller. The rules hold across every process
// that shares the store's database.
class Store {
 public:
  virtual ~Store() = default;
  // Whether the database answers now (the health check).
  [[nodiscard]] virtual Result<void> ping() = 0;
  // Whether the vault exists, and its expiry (0 = none).
  [[nodiscard]] virtual Result<std::optional<std::int64_t>> vaultExpiry(std::string_view vault) = 0;
  [[nodiscard]] virtual Result<std::vector<TokenRow>> tokens(std::string_view vault) = 0;
  [[nodiscard]] virtual Result<VaultAccess> access(std::string_view vault) = 0;
  // A new vault with `hash` under `label` (`created`); for an existing vault `alreadyLive` when
  // the hash is one of its live tokens, `closed` when it has none, else `taken`.
  [[nodiscard]] virtual Result<RegisterOutcome> registerHash(std::string_view vault,
                                                             std::string_view label,
                                                             util::ByteView hash,
                                                             std::int64_t now) = 0;
  // A new vault with `hash` under "legacy" and the expiry; `taken` when the id exists.
  [[nodiscard]] virtual Result<RegisterOutcome> registerIssued(std::string_view vault,
                                                               util::ByteView hash,
                                                               std::int64_t expiresAt,
                                                               std::int64_t now) = 0;
  [[nodiscard]] virtual Result<TokenOutcome> addToken(std::string_view vault,
                                                      std::string_view label, util::ByteView hash,
                                                      std::int64_t now) = 0;
  // Revokes the live rows under exactly this label; false when there was none.
  [[nodiscard]] virtual Result<bool> revokeToken(std::string_view vault, std::string_view label,
                                                 std::int64_t now) = 0;
  [[nodiscard]] virtual Result<Manifest> manifest(std::string_view vault) = 0;
  // The record; a one-shot record is removed in the same transaction.
  [[nodiscard]] virtual Result<std::optional<ItemRow>> takeItem(std::string_view vault,
                                                                std::string_view id) = 0;
  // `quota` when the put would take the vault past either limit (a smaller replacement passes).
  [[nodiscard]] virtual Result<PutOutcome> putItem(std::string_view vault, std::string_view id,
                                                   const ItemRow& row, const Quota& quota) = 0;
  // A tombstone at `rev`, or at the stored revision when none is named.
  [[nodiscard]] virtual Result<DeleteOutcome> deleteItem(std::string_view vault,
                                                         std::string_view id,
                                                         std::optional<std::uint64_t> rev,
                                                         std::string_view mac) = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> bootstrap(std::string_view vault) = 0;
  [[nodiscard]] virtual Result<void> putBootstrap(std::string_view vault, std::string_view doc) = 0;
  // Removes every record and tombstone of the vault (an expired share vault).
  [[nodiscard]] virtual Result<void> dropRecords(std::string_view vault) = 0;
};

// SQLite in WAL mode with full sync; the file is created with mode 0600.
class SqliteStore final : public Store {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SqliteStore>> open(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Result<void> ping() override;
  Result<std::optional<std::int64_t>> vaultExpiry(std::string_view vault) override;
  Result<std::vector<TokenRow>> tokens(std::string_view vault) override;
  Result<VaultAccess> access(std::string_view vault) override;
  Result<RegisterOutcome> registerHash(std::string_view vault, std::string_view label,
                                       util::ByteView hash, std::int64_t now) override;
  Result<RegisterOutcome> registerIssued(std::string_view vault, util::ByteView hash,
                                         std::int64_t expiresAt, std::int64_t now) override;
  Result<TokenOutcome> addToken(std::string_view vault, std::string_view label, util::ByteView hash,
                                std::int64_t now) override;
  Result<bool> revokeToken(std::string_view vault, std::string_view label,
                           std::int64_t now) override;
  Result<Manifest> manifest(std::string_view vault) override;
  Result<std::optional<ItemRow>> takeItem(std::string_view vault, std::string_view id) override;
  Result<PutOutcome> putItem(std::string_view vault, std::string_view id, const ItemRow& row,
                             const Quota& quota) override;
  Result<DeleteOutcome> deleteItem(std::string_view vault, std::string_view id,
                                   std::optional<std::uint64_t> rev, std::string_view mac) override;
  Result<std::optional<std::string>> bootstrap(std::string_view vault) override;
  Result<void> putBootstrap(std::string_view vault, std::string_view doc) override;
  Result<void> dropRecords(std::string_view vault) override;

 private:
  struct Impl;
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PgOptions {
  std::size_t poolSize = 8;  // connections this process keeps open at most
  // How long a request waits for a free connection before it is answered 503.
  std::chrono::milliseconds acquireWait{10000};
};

// PostgreSQL through libpq, for several server processes on one database. Each process keeps a
// small pool of connections; every statement is prepared on each connection and binds its values.
// The rules that span rows (revisions, one-shot reads, quotas, the entry limit, registration)
// hold across processes because each change locks its vault's row first. A connection that is
// lost makes the call fail with `storeUnavailable()` and is made anew on its next use.
// Thread safety: every method may be called from any thread.
class PgStore final : public Store {
 public:
  // `conninfo`: a postgres:// or postgresql:// URI or a libpq key/value string, without a password
  // (libpq finds it in PGPASSFILE or a service file, or the socket's peer authentication needs
  // none). Creates or upgrades the schema; refuses a database of a newer schema.
  [[nodiscard]] static Result<std::unique_ptr<PgStore>> open(const std::string& conninfo,
                                                             PgOptions options = {});
  // Why `conninfo` cannot be used (it does not parse, or it carries a password), or nothing.
  [[nodiscard]] static std::optional<std::string> conninfoProblem(const std::string& conninfo);
  // Whether a --db value names a PostgreSQL database rather than a SQLite file.
  [[nodiscard]] static bool isUri(std::string_view db);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  Result<void> ping() override;
  Result<std::optional<std::int64_t>> vaultExpiry(std::string_view vault) override;
  Result<std::vector<TokenRow>> tokens(std::string_view vault) override;
  Result<VaultAccess> access(std::string_view vault) override;
  Result<RegisterOutcome> registerHash(std::string_view vault, std::string_view label,
                                       util::ByteView hash, std::int64_t now) override;
  Result<RegisterOutcome> registerIssued(std::string_view vault, util::ByteView hash,
                                         std::int64_t expiresAt, std::int64_t now) override;
  Result<TokenOutcome> addToken(std::string_view vault, std::string_view label, util::ByteView hash,
                                std::int64_t now) override;
  Result<bool> revokeToken(std::string_view vault, std::string_view label,
                           std::int64_t now) override;
  Result<Manifest> manifest(std::string_view vault) override;
  Result<std::optional<ItemRow>> takeItem(std::string_view vault, std::string_view id) override;
  Result<PutOutcome> putItem(std::string_view vault, std::string_view id, const ItemRow& row,
                             const Quota& quota) override;
  Result<DeleteOutcome> deleteItem(std::string_view vault, std::string_view id,
                                   std::optional<std::uint64_t> rev, std::string_view mac) override;
  Result<std::optional<std::string>> bootstrap(std::string_view vault) override;
  Result<void> putBootstrap(std::string_view vault, std::string_view doc) override;
  Result<void> dropRecords(std::string_view vault) override;

 private:
  struct Impl;
  explicit PgStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct LoggedRequest {
  std::string method;
  std::string path;  // without the query
  int status = 0;
};

// What a connection may hold. Heads are gathered without a thread, so slow, idle and trickling
// clients delay no one; each request being served takes one of `maxWorkers` threads.
inline httpd::Options defaultListener() {
  using namespace std::chrono_literals;
  httpd::Options o;
  o.headDeadline = 10s;
  o.bodyDeadline = 30s;
  o.writeStall = 10s;
  o.idle = 5s;
  o.maxHeadBytes = 16 * 1024;
  o.maxHeaders = 64;
  o.maxConnections = 1024;
  o.maxPerAddress = 64;
  o.maxWorkers = 128;
  return o;
}
// Who may create a vault. Registrations for a vault the server already keeps (a device joining
// it) are answered in every mode.
enum class Registration {
  open,    // anyone
  token,   // a client presenting the registration token as its bearer
  closed,  // nobody (403)
};
// "open", "token" or "closed".
[[nodiscard]] std::optional<Registration> parseRegistration(std::string_view text);
// The form in which the server keeps the registration token: its SHA-256, never the text.
[[nodiscard]] util::Bytes registrationTokenHash(std::string_view token);

struct ServerOptions {
  const util::Clock* clock = nullptr;  // empty: the system clock
  // Keeps method, path and status of every answer for tests; never a token or a body.
  bool keepRequestLog = false;
  std::size_t maxEntries = syncserver::maxEntries;
  httpd::Options listener = defaultListener();
  Registration registration = Registration::open;
  // registrationTokenHash of the token that `Registration::token` asks for (401 without it).
  util::Bytes registrationToken{};
  // New vaults per client address and hour, refilled evenly (429 past it); 0 = no limit.
  std::size_t registrationsPerHour = 60;
  std::uint64_t vaultQuotaBytes = defaultVaultQuotaBytes;  // 507 past it
};

class Server {
 public:
  Server(Store& store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds to host:port (0 = any free port); the bound port, or an error.
  [[nodiscard]] Result<int> bind(const std::string& host, int port);
  // Serves until stop(); returns when stopped, with an error only when accepting failed.
  [[nodiscard]] Result<void> listen();
  // Binds, then serves on an own thread until stop() or destruction.
  [[nodiscard]] Result<int> start(const std::string& host, int port);
  void stop();
  [[nodiscard]] std::vector<LoggedRequest> requestLog() const;

  // Serves TLS instead of plain HTTP; call before bind.
  [[nodiscard]] Result<void> useTls(const std::string& certFile, const std::string& keyFile);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::syncserver
