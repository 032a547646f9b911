// Share links: one record handed to one recipient through a sync server that never sees it.
//
//   auto link = share::parseCapability(text, nowUnix);    // the seven "|"-separated fields
//   share::addShareRecord(dir, row);                       // share-store.json beside the vault
//   auto gone = share::revokeShare(row, transport, log);  // DELETE of the one-shot envelope
//
// The link carries the server address, the throwaway share vault's id, the envelope's record id,
// the share vault's bearer token and the channel key that seals the envelope. The registry keeps
// every field but the channel key, so it can list and revoke links but never open one.
//
// Thread safety: free functions. Every registry operation reads, changes and writes the file
// under one process-wide lock, so a share created while the list is swept keeps both rows.
// Ownership: a `shareCapability` wipes its channel key and token when it goes away.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitives.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::share {

template <class T>
using Result = std::expected<T, util::Error>;
using Status = std::expected<void, util::Error>;

inline constexpr std::size_t shareCapabilityFields = 7;
inline constexpr std::int64_t defaultShareTTLSeconds = 604800;
inline constexpr std::size_t maxShareBlobBytes = 65536;
// Every envelope is sealed and opened at this revision.
inline constexpr std::uint64_t shareRevision = 1;
inline constexpr std::string_view capabilityScheme = "travilo:v1";
inline constexpr std::string_view shareStoreFile = "share-store.json";

struct shareCapability {
  std::string Server;
  core::ID ShareVaultID{};
  core::ID ItemID{};
  std::string Token;
  core::SecretBytes Kchan;  // 32 bytes
  std::int64_t ExpiresAt = 0;

  shareCapability() = default;
  shareCapability(shareCapability&&) = default;
  shareCapability& operator=(shareCapability&&) = default;
  ~shareCapability() { util::wipe(Token); }
};

// The link text: the seven fields joined by "|", ids and key in lower-case hexadecimal.
[[nodiscard]] std::string formatCapability(const shareCapability& c);
// Checks in a fixed order, each with its own text; `nowUnix` decides whether it has expired.
// Fields are taken as they stand (the front end trims the whole link).
[[nodiscard]] Result<shareCapability> parseCapability(std::string_view text, std::int64_t nowUnix);

// A token the link or an Authorization header could not carry ("|" or a control character):
// "failed to read the sync server response".
[[nodiscard]] Status checkShareToken(std::string_view token);

// --- The registry ---------------------------------------------------------------------------

struct ShareRecord {
  std::string server;
  std::string share_vault_id;
  std::string item_id;
  std::string token;
  std::int64_t expires_at = 0;
  std::string title;

  bool operator==(const ShareRecord&) const = default;
  [[nodiscard]] util::Json toJson() const;
};

[[nodiscard]] std::filesystem::path shareStorePath(const std::filesystem::path& vaultDir);
// A missing file is an empty registry; "failed to read the link registry: %v",
// "the link registry is corrupted: %v".
[[nodiscard]] Result<std::vector<ShareRecord>> listShareRecords(const std::filesystem::path& dir);
[[nodiscard]] Status addShareRecord(const std::filesystem::path& dir, const ShareRecord& row);
// Drops every row equal on the three texts (exactly, letter case included); writes only when one
// was dropped.
[[nodiscard]] Result<bool> removeShareRecord(const std::filesystem::path& dir,
                                             std::string_view server, std::string_view vaultId,
                                             std::string_view itemId);
[[nodiscard]] Result<std::optional<ShareRecord>> findShareRecord(const std::filesystem::path& dir,
                                                                 std::string_view server,
                                                                 std::string_view vaultId,
                                                                 std::string_view itemId);

// --- The server ----------------------------------------------------------------------------

// Deletes the envelope the row points to. Success when the server answers 204, 404 or 410 (the
// envelope is gone either way); "failed to reach the server: %v" and "the server responded with
// an error (HTTP %d)" otherwise, each also handed to `log`. Never touches the registry.
[[nodiscard]] Status revokeShare(const ShareRecord& row, const sync::Transport& t,
                                 const sync::LogFn& log);

}  // namespace velmora::share
