// Record sync with our sync server: the configuration and bookkeeping values, the address rule,
// the REST client, the record signer and the sync run.
//
//   auto url = sync::secureServerURL(" sync.example.org/ ");   // "https://sync.example.org"
//   sync::SyncConfig cfg{*url, vaultIdHex, token};
//   sync::SyncState state;                                       // loaded by the caller
//   sync::RunOptions opt{.log = [](const util::Error& e) { LogError("sync", e); }};
//   auto result = sync::RunSync(vault, cfg, &state, opt);       // counters, or why it ended
//
// This package owns no file and no `App`: callers read and write `sync.json` and
// `sync-state.json` (the encoders and decoders are here) and receive failures worth recording
// through the `log` callback. Every request goes through the shared HTTP client (`http::Client`),
// which follows no redirect (a 3xx is an unexpected status here, so a token never follows one),
// caps answers and aborts the request in flight when the run's context is cancelled.
//
// Thread safety: values and free functions; a `SyncClient` or a run belongs to one thread. The
// signer borrows the vault, whose own lock guards each MAC.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"
#include "http/http.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::sync {

template <class T>
using Result = std::expected<T, util::Error>;
using Status = std::expected<void, util::Error>;

inline constexpr std::size_t maxSyncManifestBytes = 8388608;
inline constexpr std::size_t maxItemBlobBytes = 1048576;
inline constexpr std::size_t maxBootstrapBytes = 65536;
inline constexpr std::size_t maxTokenListBytes = 65536;
inline constexpr std::chrono::seconds syncHTTPTimeout{30};

// Errors callers test for with `is`.
[[nodiscard]] const util::Error& ErrConflict();       // "sync: rev conflict" (409)
[[nodiscard]] const util::Error& ErrItemGone();       // 404 on a record get
[[nodiscard]] const util::Error& ErrAccessExpired();  // 410 on a record get or put
// A put larger than the server takes: refused before sending, or answered 413.
[[nodiscard]] const util::Error& ErrTooLarge();
[[nodiscard]] const util::Error& errEmptyServerAddress();
// The run was stopped from outside (the vault is being locked); nothing of it is saved.
[[nodiscard]] const util::Error& ErrStopped();

// --- Configuration and bookkeeping ----------------------------------------------------------

struct SyncConfig {
  std::string Server;
  std::string VaultID;
  std::string Token;  // never written into sync.json
  bool LegacyRevoked = false;
  bool RootConfirmed = false;
  bool RootForeign = false;

  SyncConfig() = default;
  SyncConfig(std::string server, std::string vaultId, std::string token)
      : Server(std::move(server)), VaultID(std::move(vaultId)), Token(std::move(token)) {}
  SyncConfig(const SyncConfig&) = default;
  SyncConfig& operator=(const SyncConfig&) = default;
  SyncConfig(SyncConfig&&) = default;
  SyncConfig& operator=(SyncConfig&&) = default;
  ~SyncConfig() { util::wipe(Token); }
};

// sync.json as read: the configuration and a token still kept in the file by older versions.
struct SyncConfigFile {
  SyncConfig config;
  std::string fileToken;
  ~SyncConfigFile() { util::wipe(fileToken); }
};

struct SyncState {
  // Pending deletions, id (hexadecimal) -> revision; none = never created (written as null).
  std::optional<std::map<std::string, std::uint64_t>> deleted;
  std::string lastSync;  // RFC 3339 UTC to the second, or ""
  bool bootstrapPending = false;

  [[nodiscard]] bool hasDeletion(const std::string& id) const {
    return deleted && deleted->contains(id);
  }
};

// Compact JSON without the token: {"server","vault_id"[,"legacy_revoked"][,"root_confirmed"]
// [,"root_foreign"]}.
[[nodiscard]] Result<std::string> encodeSyncConfig(const SyncConfig& c);
// The decoder's error text on failure (the caller words it).
[[nodiscard]] Result<SyncConfigFile> decodeSyncConfig(std::string_view text);
[[nodiscard]] Result<std::string> encodeSyncState(const SyncState& s);
[[nodiscard]] Result<SyncState> decodeSyncState(std::string_view text);

// --- The address rule -----------------------------------------------------------------------

// Trimmed, "https://" added when no scheme is given, trailing "/" removed, then checked.
[[nodiscard]] Result<std::string> secureServerURL(std::string_view address);
[[nodiscard]] Status checkServerScheme(std::string_view address);

// --- Requests -------------------------------------------------------------------------------

// Records a failure worth keeping (the error log's "sync" kind).
using LogFn = std::function<void(const util::Error&)>;

// What every request needs: the HTTP client (a fresh one per run unless shared), the context
// that can abort it, and the whole-request time-out.
struct Transport {
  std::shared_ptr<http::Client> client;  // empty: a new client
  http::ClientConfig clientConfig{};     // for a new client (tests: CA file)
  util::Context ctx = util::Context::background();
  std::chrono::milliseconds timeout = syncHTTPTimeout;
};

struct ManifestEntry {
  std::string ID;
  std::uint64_t Rev = 0;
  std::string MAC;
};
struct Manifest {
  std::vector<ManifestEntry> items;
  std::vector<ManifestEntry> deleted;
};
struct RemoteItem {
  std::uint64_t Rev = 0;
  util::Bytes CT;
  std::string MAC;
};

// Decoders of the server's answers (the callers put their prefix in front of the error). The
// manifest's members are passed on unvalidated; the run checks ids before it uses them.
[[nodiscard]] Result<Manifest> decodeManifest(std::string_view body);
// {"rev", "ct" (standard base64), "mac"}; a bad "ct" gives "base64: <reason>".
[[nodiscard]] Result<RemoteItem> decodeItemAnswer(std::string_view body);
// One row of the token list: {"label", "root", "current", "revoked_at"}.
struct TokenRow {
  std::string label;
  bool root = false;
  bool current = false;
  std::optional<std::int64_t> revokedAt;
};
[[nodiscard]] Result<std::vector<TokenRow>> decodeTokenList(std::string_view body);

// "sync: invalid item id %q" unless 32 hexadecimal characters (either case).
[[nodiscard]] Result<core::ID> decodeItemID(std::string_view id);

// Produces and checks record and tombstone MACs for one unlocked vault.
class RecordSigner {
 public:
  // "sync: record MAC requires an open vault" when the vault is locked.
  [[nodiscard]] static Result<RecordSigner> make(const core::Vault& vault);
  [[nodiscard]] Result<std::string> signRecord(std::string_view id, std::uint64_t rev,
                                               util::ByteView blob) const;
  [[nodiscard]] Result<std::string> signTombstone(std::string_view id, std::uint64_t rev) const;
  [[nodiscard]] Status verifyRecord(std::string_view id, std::uint64_t rev, util::ByteView blob,
                                    std::string_view mac) const;
  [[nodiscard]] Status verifyTombstone(std::string_view id, std::uint64_t rev,
                                       std::string_view mac) const;

 private:
  explicit RecordSigner(const core::Vault& v) : vault_(&v) {}
  const core::Vault* vault_;
};

class SyncClient {
 public:
  // `signer` may be null (share links): puts carry no MAC, deletes no "&mac=".
  SyncClient(SyncConfig cfg, Transport transport, const RecordSigner* signer, LogFn log);

  [[nodiscard]] Result<sync::Manifest> Manifest();
  [[nodiscard]] Result<RemoteItem> getItem(std::string_view id, std::size_t cap);
  [[nodiscard]] Result<RemoteItem> GetItem(std::string_view id) {
    return getItem(id, maxItemBlobBytes);
  }
  // A body above util::maxRecordPutBody is not sent: ErrTooLarge, as for a 413 answer.
  [[nodiscard]] Status putItem(std::string_view id, std::uint64_t rev, util::ByteView blob,
                               bool oneshot);
  [[nodiscard]] Status PutItem(std::string_view id, std::uint64_t rev, util::ByteView blob) {
    return putItem(id, rev, blob, false);
  }
  [[nodiscard]] Status PutItemOnce(std::string_view id, std::uint64_t rev, util::ByteView blob) {
    return putItem(id, rev, blob, true);
  }
  [[nodiscard]] Status DeleteItem(std::string_view id, std::uint64_t rev);

  [[nodiscard]] const util::Context& context() const { return tr_.ctx; }

 private:
  [[nodiscard]] Result<http::Response> send(const std::string& method, const std::string& tail,
                                            std::optional<std::string> body, std::size_t cap);
  util::Error logged(util::Error e) const;

  SyncConfig cfg_;
  std::optional<util::Error> schemeErr_;
  Transport tr_;
  const RecordSigner* signer_;
  LogFn log_;
};

// The vault-level calls. None logs; a transport failure reads
// "failed to reach the sync server: %v".
[[nodiscard]] Result<std::string> registerVault(std::string_view server, std::string_view vaultId,
                                                std::int64_t expiresAt, const Transport& t = {});
// 200, 201, 403 or 409; any other status is an error.
[[nodiscard]] Result<long> registerWithTokenHash(std::string_view server, std::string_view vaultId,
                                                 std::string_view tokenHash, std::string_view label,
                                                 const Transport& t = {});
[[nodiscard]] Result<bool> tokenAccepted(std::string_view server, std::string_view vaultId,
                                         std::string_view token, const Transport& t = {});
[[nodiscard]] Result<util::Bytes> fetchBootstrap(std::string_view server, std::string_view vaultId,
                                                 const Transport& t = {});
[[nodiscard]] Status uploadBootstrap(std::string_view server, std::string_view vaultId,
                                     std::string_view token, util::ByteView doc,
                                     const Transport& t = {});
[[nodiscard]] Result<long> addTokenRequest(std::string_view server, std::string_view vaultId,
                                           std::string_view bearer, std::string_view tokenHash,
                                           std::string_view label, const Transport& t = {});
[[nodiscard]] Result<long> revokeTokenRequest(std::string_view server, std::string_view vaultId,
                                              std::string_view bearer, std::string_view label,
                                              const Transport& t = {});
struct TokenList {
  std::vector<TokenRow> rows;
  long status = 0;
};
[[nodiscard]] Result<TokenList> listTokensRequest(std::string_view server, std::string_view vaultId,
                                                  std::string_view bearer, const Transport& t = {});

// Whether the derived token `token` is the vault's live root token on the server (rooted) and
// whether another live root token exists (foreign); both may hold. A server without a token
// list (404, 405) confirms the root only when the addition of its hash answered 200, so a
// device already on the derived token is never confirmed there. A failed or unexpected answer
// gives neither.
struct RootCheck {
  bool rooted = false;
  bool foreign = false;
};
[[nodiscard]] RootCheck confirmRootToken(std::string_view server, std::string_view vaultId,
                                         std::string_view token, long additionStatus,
                                         const Transport& t = {});

// --- The run --------------------------------------------------------------------------------

struct SyncResult {
  int Pulled = 0;
  int Pushed = 0;
  int Deleted = 0;
  int Conflicts = 0;
  int Rejected = 0;
  int Unsigned = 0;
  int Tampered = 0;
  // Records not sent because the server does not take their size (ids, in the order met); the
  // run goes on without them.
  std::vector<std::string> TooLarge{};
  // Records a conflict touched (ids, in the order met, each once), so the user can look at them.
  std::vector<std::string> Conflicted{};
  bool operator==(const SyncResult&) const = default;
};

struct RunOptions {
  LogFn log;
  Transport transport{};
};

// Makes the open vault and the server agree. `state` may be null (an empty state of the run's
// own); its pending deletions change in memory and the caller saves them. Cancelling the
// transport's context stops the run between requests and aborts the one in flight: the result
// is then an error that `is` ErrStopped().
[[nodiscard]] Result<SyncResult> RunSync(core::Vault& vault, const SyncConfig& cfg,
                                         SyncState* state, const RunOptions& opt);

}  // namespace velmora::sync
