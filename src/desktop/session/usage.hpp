// The usage index: when each record was last used on this device, kept in `usage.dat` beside the
// vault and never synced.
//
//   "TZRU" | version 1 | sealed box under the usage key, associated data = the first 5 bytes
//   payload = count u16 BE | count x (record id (16) | Unix seconds i64 BE), most recent first,
//             equal times by ascending id
//
// The usage key is DeriveUsageKey(master key, vault id), so the file opens only while its own
// vault is unlocked. A store whose file exists but cannot be read or opened is "broken": it answers
// reads with what it holds (nothing) and ignores touches, so a damaged or foreign file is never
// overwritten.
//
// Thread safety: a `usageStore` may be used from any thread; its own mutex guards its map, key and
// flags, and serialises the file writes. Ownership: the store owns its copy of the usage key and
// wipes it in `WipeAll` and on destruction; callers keep the master key they lend to
// `openUsageStore`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/primitives.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr std::string_view usageFileName = "usage.dat";
inline constexpr std::uint8_t usageFormatVer = 1;
inline constexpr std::size_t usageMaxEntries = 512;
inline constexpr std::size_t usageMaxFileBytes = 16384;
// What App.UsageTouch answers after it has logged the real cause (kind "usage index").
inline constexpr std::string_view usageSaveFailedText = "the usage index could not be saved";

// Record id -> Unix seconds of its last use.
using UsageEntries = std::map<core::ID, std::int64_t>;

class usageStore {
 public:
  // `broken` marks a store over a file that exists but did not read or open.
  usageStore(std::filesystem::path path, util::SecretBytes key, const util::Clock& clock,
             UsageEntries seen = {}, bool broken = false);
  usageStore(const usageStore&) = delete;
  usageStore& operator=(const usageStore&) = delete;

  // Records a use of `id` at `when` and rewrites the file. A broken store does nothing.
  [[nodiscard]] std::expected<void, util::Error> Touch(const core::ID& id, util::Time when);
  // Touch at the clock's now; `id` must be 32 lower-case hexadecimal characters.
  [[nodiscard]] std::expected<void, util::Error> TouchHex(std::string_view id);
  // Lower-case hexadecimal id -> Unix seconds.
  [[nodiscard]] std::map<std::string, std::int64_t> Map() const;
  // Wipes the key, forgets every entry and refuses further touches.
  void WipeAll();

  [[nodiscard]] bool broken() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  [[nodiscard]] std::expected<util::Bytes, util::Error> encodeLocked();

  mutable std::mutex mu_;
  std::filesystem::path path_;
  util::SecretBytes key_;
  const util::Clock& clock_;
  UsageEntries seen_;
  bool broken_ = false;
  bool closed_ = false;
};

// A store, plus why it came up broken when it did (for the error log).
struct UsageOpen {
  std::unique_ptr<usageStore> store;
  std::optional<util::Error> err;
};

// Opens the index of the vault in `vaultDir`. A missing file gives an empty store; an unreadable
// or undecodable one a broken store together with "usage index: read: <cause>" or
// "usage index: <cause>". Only a failing key derivation gives no store at all.
[[nodiscard]] std::expected<UsageOpen, util::Error> openUsageStore(
    const std::filesystem::path& vaultDir, util::ByteView masterKey, const core::ID& vaultID,
    const util::Clock& clock = util::SystemClock::instance());

// The whole file at `path`, refused above usageMaxFileBytes before it is all read; nothing when
// the file does not exist.
[[nodiscard]] std::expected<std::optional<util::Bytes>, util::Error> readUsageFile(
    const std::filesystem::path& path);
// The entries of a file image under `usageKey`; errors carry no "usage index: " prefix.
[[nodiscard]] std::expected<UsageEntries, util::Error> decodeUsageFile(util::ByteView usageKey,
                                                                       util::ByteView data);
// The file image of `entries` (at most usageMaxEntries, already the ones to keep).
[[nodiscard]] std::expected<util::Bytes, util::Error> encodeUsageFile(util::ByteView usageKey,
                                                                      const UsageEntries& entries);

namespace detail {
// The ids of `entries` in file order: most recent first, equal times by ascending id.
[[nodiscard]] std::vector<core::ID> sortUsage(const UsageEntries& entries);
// The plaintext inside the sealed box, without and with its framing checks.
[[nodiscard]] util::SecretBytes encodeUsagePayload(const UsageEntries& entries);
[[nodiscard]] std::expected<UsageEntries, util::Error> decodeUsagePayload(util::ByteView payload);
}  // namespace detail

}  // namespace velmora::desktop
