// The update service: a check on request, the download of this platform's build through its
// digest, and the hand-over of that very file to the system's installer; the App's update methods
// and their bindings. Nothing here runs on a
// timer, and none of it touches the vault: no `mu`.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/app.hpp"
#include "desktop/detail/bridge_args.hpp"
#include "desktop/events.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/version.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "update/update.hpp"
#include "util/codec.hpp"
#include "util/dirs.hpp"
#include "util/trim.hpp"

namespace velmora::desktop {

namespace {

// The refusals of the release pin reach the front end bare, so that it can recognise them.
util::Error checkFailure(const util::Error& e) {
  // Logged before the branch, so both kinds of failure reach the log in their unwrapped form.
  LogError("update", e);
  if (update::isReleaseCertRefusal(e)) return e;
  return util::Error::wrap("failed to check for updates", e);
}

std::shared_ptr<http::Client> newClient(const UpdateSettings& s) {
  http::ClientConfig cfg;
  cfg.caFile = s.caFile;
  return std::make_shared<http::Client>(std::move(cfg));
}

// Shared by `check` and `download`, each of which fetches the manifest afresh. A setting that is
// present wins even when its value is empty: the build's own address or key is used only when the
// optional holds nothing.
Result<update::UpdateInfo> checkManifest(const UpdateSettings& s, const util::Context& ctx,
                                         std::shared_ptr<http::Client> client) {
  const std::string url = s.manifestURL ? *s.manifestURL : updateManifestURL();
  update::CheckOptions opt;
  opt.current = std::string(Version);
  opt.releaseKey = s.releaseKey ? *s.releaseKey : buildReleaseKey();
  opt.client = std::move(client);
  auto info = update::CheckForUpdates(ctx, url, opt);
  if (!info) return std::unexpected(checkFailure(info.error()));
  return info;
}

// Prefers the configured folder, then the platform's. An error from the platform is not passed on;
// it leaves `base` empty and ends in the general refusal below. With a base of `/home/u/.cache`
// the result is `/home/u/.cache/velmora/updates`.
Result<std::string> updatesDir(const UpdateSettings& s) {
  std::string base = s.cacheDir;
  if (base.empty()) {
    auto c = platform::cacheDir();
    if (c) base = *c;
  }
  if (base.empty())
    return std::unexpected(LoggedError(
        "update", util::Error("failed to determine the download directory for the update")));
  const std::string dir = base + "/velmora/updates";
  if (auto m = util::makePrivateDirs(dir); !m)
    return std::unexpected(LoggedError(
        "update",
        util::Error::wrap("failed to create the download directory for the update", m.error())));
  return dir;
}

}  // namespace

// The environment is read on each call and wins over the build's host. A value made only of blanks
// counts as unset. The host macro has to be a string literal, because the address is put together
// by joining adjacent literals.
std::string updateManifestURL() {
  if (const char* env = std::getenv("VELMORA_UPDATE_MANIFEST_URL"); env != nullptr) {
    const std::string_view v = util::trimSpace(env);
    if (!v.empty()) return std::string(v);
  }
#ifdef VELMORA_UPDATE_HOST
  if (std::string_view(VELMORA_UPDATE_HOST).empty()) return {};
  return "https://" VELMORA_UPDATE_HOST "/static/velmora/version.json";
#else
  return {};
#endif
}

util::Bytes buildReleaseKey() {
#ifdef VELMORA_RELEASE_KEY_HEX
  // An Ed25519 public key is 32 bytes, so 64 hex digits are needed. Bad hex or another length
  // gives the same empty result as a build without a key.
  auto k = util::hexDecode(VELMORA_RELEASE_KEY_HEX);
  if (k && k->size() == 32) return *k;
#endif
  return {};
}

util::Json UpdateCheckResultDto::toJson() const {
  util::Json j = util::Json::object();
  j["current"] = current;
  j["latest"] = latest;
  j["available"] = available;
  // Present even when there is no build for this platform; it is then an empty string.
  j["url"] = url;
  j["notes"] = notes;
  return j;
}

util::Json UpdateDownloadResultDto::toJson() const {
  util::Json j = util::Json::object();
  j["version"] = version;
  j["path"] = path;
  j["size"] = size;
  j["kind"] = kind;
  j["ready"] = ready;
  return j;
}

// Leaves `downloaded_` alone, so a check made after a download does not cancel the pending
// install. A newer version can be reported as available with an empty `url`, when the manifest
// lists no build for this platform.
Result<UpdateCheckResultDto> UpdateService::check() const {
  auto ctx = util::Context::background().withTimeout(updateCheckTimeout);
  auto info = checkManifest(settings_, ctx, newClient(settings_));
  if (!info) return std::unexpected(info.error());
  UpdateCheckResultDto out{info->Current, info->Latest, info->Available, {}, info->Notes};
  if (const auto* a = info->ArtifactFor(updatePlatform)) out.url = a->URL;
  return out;
}

Result<UpdateDownloadResultDto> UpdateService::download() {
  // From here on no earlier download counts, whatever happens next.
  downloaded_.forget();
  // One deadline covers both requests: if the manifest takes 5 of the 610 seconds, 605 remain for
  // the build.
  auto ctx = util::Context::background().withTimeout(updateDownloadTimeout);
  auto client = newClient(settings_);
  // The manifest is fetched again, not taken from an earlier `check`, so the version, address and
  // digest used below all come from the same manifest.
  auto info = checkManifest(settings_, ctx, client);
  if (!info) return std::unexpected(info.error());
  if (!info->Available)
    return std::unexpected(
        util::Error("the version in the manifest is not newer than the installed one"));
  const update::UpdateArtifact* a = info->ArtifactFor(updatePlatform);
  if (a == nullptr)
    return std::unexpected(
        util::Error("update not downloaded: the manifest has no build for this platform"));
  // The kind is settled before any folder is made or data fetched, so an entry with an unusable
  // kind is refused early.
  auto kind = update::artifactKindFor(updatePlatform, a->Kind);
  if (!kind) return std::unexpected(kind.error());
  auto dir = updatesDir(settings_);
  if (!dir) return std::unexpected(dir.error());

  update::DownloadOptions opt;
  opt.client = client;
  opt.clock = clock_;
  opt.userAgent = "tessary/" + std::string(Version);
  // Runs for each progress report of the download and passes the two counts on to the front end
  // unchanged.
  opt.progress = [](std::int64_t done, std::int64_t total) {
    util::Json p = util::Json::object();
    p["done"] = done;
    p["total"] = total;
    emitEvent("update:progress", p);
  };
  auto got = update::downloadArtifact(ctx, *dir, info->Latest, *a, *kind, opt);
  if (!got) return std::unexpected(LoggedError("update", got.error()));
  // `ready` is true in each result built here, since failures have already returned an error.
  UpdateDownloadResultDto out{info->Latest, got->path, got->size, *kind, true};
  // Comes last, so an early return above leaves nothing to install. The digest kept is the
  // manifest's, which `install` compares the file with.
  downloaded_.remember(out, a->SHA256);
  return out;
}

Status UpdateService::install() {
  // A copy taken under the lock: a `download` starting meanwhile may forget or replace the stored
  // entry, but this call keeps working with one matching path and digest.
  const auto snap = downloaded_.snapshot();
  if (!snap.present || snap.result.path.empty())
    return std::unexpected(
        util::Error("update not downloaded: download it first and wait for the check"));
  // The file has been lying on disk since the download, so it is hashed again right before the
  // hand-over. On a mismatch the entry is forgotten, and the next `install` asks for a new
  // download. The log gets the exact cause, the user a fixed text.
  if (auto v = update::VerifyArtifactFile(snap.result.path, snap.sha256); !v) {
    downloaded_.forget();
    LogError("update", v.error());
    return std::unexpected(
        util::Error("the downloaded update file is missing or changed after the check \u2014 "
                    "install cancelled, download the update again"));
  }
  // A failure here keeps the remembered download, so the user can try the install again without
  // fetching the build a second time.
  if (auto h = platform::handOverUpdate(snap.result.path, snap.result.kind); !h)
    return std::unexpected(LoggedError(
        "update", util::Error::wrap("failed to hand the update to the install system", h.error())));
  return {};
}

Result<UpdateCheckResultDto> App::CheckForUpdates() {
  return updates_.check();
}

Result<UpdateDownloadResultDto> App::DownloadUpdate() {
  return updates_.download();
}

Status App::InstallUpdate() {
  return updates_.install();
}

Status App::OpenExternalURL(std::string_view address) {
  auto u = http::parseExplicitURL(address);
  if (!u) return std::unexpected(u.error());
  // The system gets the address rebuilt from its parsed form, not the caller's raw text; text that
  // does not parse never gets this far.
  return platform::openExternalURL(u->toString());
}

// The handlers keep a reference to `app`, so it must outlive the bindings. Errors pass through
// unchanged, and methods without a result answer with JSON null on success.
void bindUpdateMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.CheckForUpdates", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.CheckForUpdates();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.DownloadUpdate", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.DownloadUpdate();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.InstallUpdate", [&app](const shell::Json&) -> shell::MethodResult {
    if (auto r = app.InstallUpdate(); !r) return std::unexpected(r.error());
    return shell::Json(nullptr);
  });
  bridge.bind("main.App.OpenExternalURL", [&app](const shell::Json& args) -> shell::MethodResult {
    VELMORA_ARG(url, bridgeargs::str(args, 0));
    return bridgeargs::done(app.OpenExternalURL(*url));
  });
}

}  // namespace velmora::desktop
