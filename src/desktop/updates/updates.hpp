// The App's side of updates: where the manifest is, which key signs it, and what the front end
// gets back from a check and a download.
//
//   AppOptions o;
//   o.updates.manifestURL = fixture.base() + "/manifest.json";  // tests: their own fixture
//   o.updates.releaseKey = signer.publicKey();                    // and their own key
//
// Defaults are the build's settings: the manifest address from VELMORA_UPDATE_MANIFEST_URL, else
// the build's update host (none by default), and the build's release key (none by default: such a
// build offers no update). `UpdateService` is the feature the App owns: its settings and the one
// verified download of this process. Nothing here touches the vault.
// Thread safety: every `UpdateService` method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/result.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

// The platform name looked for among the manifest's builds.
inline constexpr std::string_view updatePlatform = "linux";
inline constexpr std::chrono::seconds updateCheckTimeout{10};
// The check and the download together.
inline constexpr std::chrono::seconds updateDownloadTimeout{610};

struct UpdateSettings {
  std::optional<std::string> manifestURL{};  // empty: updateManifestURL()
  std::optional<util::Bytes> releaseKey{};   // empty: buildReleaseKey()
  std::string caFile{};                      // a CA bundle in place of the system's (tests)
  std::string cacheDir{};                    // empty: the platform's cache folder
};

// VELMORA_UPDATE_MANIFEST_URL trimmed when not empty, else the build's address (may be empty).
[[nodiscard]] std::string updateManifestURL();
// The raw Ed25519 key this build was made with; empty when it was made without one.
[[nodiscard]] util::Bytes buildReleaseKey();

struct UpdateCheckResultDto {
  std::string current;
  std::string latest;
  bool available = false;
  std::string url;  // this platform's build, empty without one
  std::string notes;
  [[nodiscard]] util::Json toJson() const;
};

struct UpdateDownloadResultDto {
  std::string version;
  std::string path;
  std::int64_t size = 0;
  std::string kind;  // "portable" or "installer"
  bool ready = false;
  [[nodiscard]] util::Json toJson() const;
};

// The one verified download of this process: install hands over only this file, and only while
// it still hashes to the digest it was checked against. Each operation holds the mutex for its
// whole (short) body.
class rememberedDownload {
 public:
  struct Snapshot {
    UpdateDownloadResultDto result;
    std::string sha256;  // 64 lower-case hex
    bool present = false;
  };
  void remember(UpdateDownloadResultDto r, std::string sha256) {
    std::lock_guard lk(mu_);
    s_ = {std::move(r), std::move(sha256), true};
  }
  void forget() {
    std::lock_guard lk(mu_);
    s_ = {};
  }
  [[nodiscard]] Snapshot snapshot() const {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot s_;  // guarded by mu_
};

class UpdateService {
 public:
  // `clock` outlives the service.
  UpdateService(UpdateSettings settings, const util::Clock& clock)
      : settings_(std::move(settings)), clock_(&clock) {}
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  [[nodiscard]] Result<UpdateCheckResultDto> check() const;
  // Forgets any earlier download first; emits "update:progress" while the build arrives.
  [[nodiscard]] Result<UpdateDownloadResultDto> download();
  // Hashes the remembered file again, then hands it to the system's installer.
  [[nodiscard]] Status install();

 private:
  const UpdateSettings settings_;
  const util::Clock* clock_;
  rememberedDownload downloaded_;
};

}  // namespace velmora::desktop
