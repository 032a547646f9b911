// Updates: the version grammar and order, and the checks on what a release manifest names.
//
//   auto order = update::CompareSemver("v1.5.0-rc.1", "1.4.8");   // 1: the first ranks above
//   auto digest = update::normalizeSHA256(" ABCD… ");             // 64 lower-case hex
//
// Versions are Semantic Versioning 2.0.0 with surrounding white space and one leading "v"
// allowed; build metadata is checked but never affects the order. Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::update {

template <class T>
using Result = std::expected<T, util::Error>;

inline constexpr std::size_t sha256HexLen = 64;
inline constexpr std::size_t maxNotesBytes = 4096;

struct semver {
  std::uint64_t core[3] = {0, 0, 0};  // major, minor, patch
  std::vector<std::string> pre;       // prerelease identifiers, empty for a release
};

// "empty version string".
[[nodiscard]] const util::Error& errEmptyVersion();

[[nodiscard]] Result<semver> parseSemver(std::string_view text);
// -1, 0 or 1; "version %q: %v" naming the text that did not parse.
[[nodiscard]] Result<int> CompareSemver(std::string_view a, std::string_view b);
[[nodiscard]] int comparePre(const std::vector<std::string>& x, const std::vector<std::string>& y);
[[nodiscard]] bool validIdentList(std::string_view text, bool refuseLeadingZeros);

// Trimmed, 64 hexadecimal characters of either case, returned in lower case.
// "sha256: expected 64 hex characters, got %d", "sha256: not a hex string".
[[nodiscard]] Result<std::string> normalizeSHA256(std::string_view text);

// --- The manifest ---------------------------------------------------------------------------

inline constexpr std::size_t maxManifestBytes = 65536;
inline constexpr std::size_t maxArtifacts = 8;
inline constexpr std::uint64_t maxArtifactBytes = 4294967296;

struct UpdateArtifact {
  std::string Platform;
  std::string Kind;
  std::string URL;
  std::string SHA256;  // 64 lower-case hex
  std::int64_t Size = 0;
  bool operator==(const UpdateArtifact&) const = default;
};

struct UpdateInfo {
  std::string Current;
  std::string Latest;
  bool Available = false;
  std::string URL;  // these three only when Available
  std::string Notes;
  std::vector<UpdateArtifact> Artifacts;
  // The first artifact for `platform` (trimmed), letter case ignored.
  [[nodiscard]] const UpdateArtifact* ArtifactFor(std::string_view platform) const;
};

[[nodiscard]] const util::Error& ErrReleaseCertMissing();
[[nodiscard]] const util::Error& ErrReleaseCertMismatch();
// A build made without a release key offers no update at all.
[[nodiscard]] const util::Error& ErrNoReleaseKey();
[[nodiscard]] bool isReleaseCertRefusal(const util::Error& e);

// Control characters dropped (line feed and tab kept), then cut to 4096 bytes on a UTF-8
// boundary with "…" appended.
[[nodiscard]] std::string sanitizeNotes(std::string_view notes);
// The pin the manifest's "cert_sha256" must equal: the SHA-256 of the raw 32-byte release key.
[[nodiscard]] std::string releaseKeyPin(util::ByteView publicKey);
// An empty pin checks nothing.
[[nodiscard]] std::expected<void, util::Error> checkReleaseCert(std::string_view manifestPin,
                                                                std::string_view pin);
[[nodiscard]] Result<std::vector<UpdateArtifact>> evaluateArtifacts(const util::Json& list);
// The manifest's exact bytes, already trusted, against this build's version.
[[nodiscard]] Result<UpdateInfo> evaluateManifest(std::string_view body, std::string_view current,
                                                  std::string_view pin);
// The Ed25519 signature (standard base64 of 64 bytes, surrounding white space allowed) of the
// manifest's exact bytes under the release key. Errors: "manifest: no signature",
// "manifest: the signature does not match".
[[nodiscard]] std::expected<void, util::Error> verifyManifestSignature(util::ByteView body,
                                                                       std::string_view sigText,
                                                                       util::ByteView publicKey);
// Signature first, then the members: nothing of an unsigned manifest is read. An empty key is
// `ErrNoReleaseKey`.
[[nodiscard]] Result<UpdateInfo> evaluateSignedManifest(std::string_view body,
                                                        std::string_view sigText,
                                                        util::ByteView publicKey,
                                                        std::string_view current);

// --- Fetching -------------------------------------------------------------------------------

inline constexpr int maxRedirects = 5;
inline constexpr std::chrono::seconds updateTimeout{10};

struct CheckOptions {
  std::string current{};                   // this build's version
  util::Bytes releaseKey{};                // raw Ed25519 public key; empty: no update offered
  std::shared_ptr<http::Client> client{};  // empty: a new one (tests: their CA)
  std::chrono::milliseconds timeout = updateTimeout;
};

// Fetches the manifest and its signature (the manifest's address + ".sig"), each following at
// most four redirects that keep to the scheme rule, then evaluates the signed bytes.
[[nodiscard]] Result<UpdateInfo> CheckForUpdates(const util::Context& ctx, std::string_view address,
                                                 const CheckOptions& opt);

// --- Downloading ----------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds updateProgressInterval{250};
// A download follows at most this many redirects, each to an https address only.
inline constexpr int maxDownloadRedirects = 10;
inline constexpr std::size_t maxArtifactNameBytes = 64;

// "the downloaded file's size did not match the manifest — file deleted".
[[nodiscard]] const util::Error& errArtifactSizeMismatch();

// "portable" (also for an empty kind) or "installer"; otherwise
// "the manifest has a build of the wrong kind for platform %q".
[[nodiscard]] Result<std::string> artifactKindFor(std::string_view platform, std::string_view kind);
// "velmora-" + version + ".deb" for an installer, ".tar.gz" for a portable build.
[[nodiscard]] Result<std::string> artifactFileName(std::string_view version, std::string_view kind);

struct DownloadOptions {
  std::shared_ptr<http::Client> client{};
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
  const util::Clock* clock = nullptr;  // empty: the system clock
  // (done, total): first, then at most every 250 ms, then last; only for a known size.
  std::function<void(std::int64_t, std::int64_t)> progress{};
  std::string userAgent{};
};

struct Downloaded {
  std::string path;
  std::int64_t size = 0;
};

// Streams the build into a temporary file in `folder` while hashing it, and moves it to its
// final name only after its size and digest matched; on any failure no file of this call stays.
[[nodiscard]] Result<Downloaded> downloadArtifact(
    const util::Context& ctx, const std::string& folder, std::string_view version,
    const UpdateArtifact& artifact, std::string_view kind, const DownloadOptions& opt);

// Hashes the file again against the expected digest.
[[nodiscard]] std::expected<void, util::Error> VerifyArtifactFile(const std::string& path,
                                                                  std::string_view expected);

}  // namespace velmora::update
