// Share links as the App runs them: sealing a record into a one-shot envelope on a server,
// receiving one, and the sender's registry of links beside the vault with its sweeps (expired
// links revoked, opened ones dropped). The App's Share* methods delegate here. The link format,
// the registry file and the revoking request are in src/share; the server calls are the sync
// client's, over the App's sync transport.
//
// Thread safety: every method may be called from any thread. The service keeps no state of its
// own; it reads the App's vault under the App's `mu` (taken here around the short reads, never
// across a server call) and saves through `App::save`, as the App's friend. Ownership: one per
// App, which outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/result.hpp"
#include "share/share.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

class App;

// A link just made, for the sender to pass on.
struct ShareCapabilityDto {
  std::string Capability;  // holds the channel key; wiped with the DTO
  std::string Title;
  std::string Server;
  std::int64_t ExpiresAt = 0;
  ShareCapabilityDto() = default;
  ShareCapabilityDto(ShareCapabilityDto&&) = default;
  ShareCapabilityDto& operator=(ShareCapabilityDto&&) = default;
  ~ShareCapabilityDto() { util::wipe(Capability); }
  [[nodiscard]] util::Json toJson() const;
};

// The record a received link added.
struct ShareImportDto {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::int64_t ExpiresAt = 0;
  [[nodiscard]] util::Json toJson() const;
};

class ShareService {
 public:
  explicit ShareService(App& app) : app_(app) {}
  ShareService(const ShareService&) = delete;
  ShareService& operator=(const ShareService&) = delete;

  // Seals one record for one recipient on `server`; a lifetime of zero or less is 7 days.
  [[nodiscard]] Result<ShareCapabilityDto> create(std::string_view id, std::string_view server,
                                                  std::chrono::seconds lifetime);
  [[nodiscard]] Result<ShareCapabilityDto> createHours(std::string_view id, std::string_view server,
                                                       std::int64_t hours);
  // Takes the one-shot envelope, then opens it: a link with a mistyped key is used up.
  [[nodiscard]] Result<ShareImportDto> receive(std::string_view link);
  // Revokes a link of the registry; works while the vault is locked.
  [[nodiscard]] Status remove(std::string_view server, std::string_view shareVaultId,
                              std::string_view itemId);
  // Expired rows are revoked and dropped first.
  [[nodiscard]] Result<std::vector<share::ShareRecord>> list();

 private:
  void sweepExpired();
  void sweepOpened();

  App& app_;
};

}  // namespace velmora::desktop
