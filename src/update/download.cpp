// Downloading a build through its digest, and checking it again before it is handed over.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "update/update.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"
#include "util/trim.hpp"

namespace velmora::update {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The result is null both when the context cannot be allocated and when SHA-256 cannot be started
// on it, so callers have a single test to make for either failure.
MdCtx newSha256() {
  MdCtx c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) c.reset();
  return c;
}

// Finalising ends the context: nothing more may be hashed through it afterwards. A SHA-256 digest
// is 32 bytes, which gives the 64 hex characters that both comparisons in this file rely on.
std::string finish(EVP_MD_CTX* c) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  return util::hexEncode(util::ByteView(d, n));
}

// write() may accept only part of the data, so the loop drops what was taken and offers the rest:
// if 4 of 10 bytes go out, the next call gets the remaining 6. A call interrupted by a signal is
// repeated.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 for a non-empty buffer counts as failure too, otherwise the loop could spin
    // without progress.
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

// The object is built on first use and lives until the program ends, so the reference stays valid
// for callers.
const util::Error& errArtifactSizeMismatch() {
  static const util::Error e(
      "the downloaded file's size did not match the manifest \u2014 file deleted");
  return e;
}

// Trimming and ASCII lower-casing come first, so " Installer " yields "installer". The platform
// serves only the error text and has no part in the decision.
Result<std::string> artifactKindFor(std::string_view platform, std::string_view kind) {
  std::string k(util::trimSpace(kind));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (k.empty() || k == "portable") return std::string("portable");
  if (k == "installer") return std::string("installer");
  return std::unexpected(
      util::Error(util::sprintf("the manifest has a build of the wrong kind for platform %s",
                                util::quote(platform).c_str())));
}

// The character check refuses slashes, white space and NUL, so the name cannot point outside the
// updates directory. The kind must already be in the form artifactKindFor returns: this function
// compares it exactly, and anything but "installer", even "Installer", gets the .tar.gz ending.
Result<std::string> artifactFileName(std::string_view version, std::string_view kind) {
  std::string_view v = util::trimSpace(version);
  // The cut comes before the character check, so only the first 64 bytes are judged and used.
  if (v.size() > maxArtifactNameBytes) v = v.substr(0, maxArtifactNameBytes);
  if (v.empty())
    return std::unexpected(util::Error("the manifest does not specify a build version"));
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+'))
      return std::unexpected(
          util::Error("the version in the manifest is not valid for a file name"));
  return "velmora-" + std::string(v) + (kind == "installer" ? ".deb" : ".tar.gz");
}

// Address, checksum and file name are all settled before the temporary file is created, so a
// manifest entry that fails there touches nothing on disk. From mkstemp on, every early return
// relies on the Cleanup object to remove the partial file.
Result<Downloaded> downloadArtifact(const util::Context& ctx, const std::string& folder,
                                    std::string_view version, const UpdateArtifact& artifact,
                                    std::string_view kind, const DownloadOptions& opt) {
  auto u = http::parseExplicitURL(artifact.URL);
  if (!u) return std::unexpected(u.error());
  auto want = normalizeSHA256(artifact.SHA256);
  if (!want)
    return std::unexpected(util::Error("the manifest has no checksum for the downloadable build"));
  auto name = artifactFileName(version, kind);
  if (!name) return std::unexpected(name.error());

  // The temporary file sits in the target folder so that the later rename stays on one file system
  // and replaces the final name in one step. mkstemp needs the six X characters at the very end
  // and overwrites them in place, so tmpl then holds the real path.
  std::string tmpl = folder + "/" + *name + ".part-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return std::unexpected(util::Error(
        std::string("failed to create a file in the updates directory: ") + std::strerror(errno)));
  bool keep = false;
  // It refers to tmpl and keep rather than copying them, so both must be declared earlier and
  // outlive it. The flag is read at destruction, which lets the last step of the download decide
  // whether the file stays.
  struct Cleanup {
    int fd;
    const std::string& path;
    bool& keep;
    bool closed = false;
    ~Cleanup() {
      if (!closed) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, tmpl, keep};

  // A size of zero or less means the manifest gave none. The cap is then the general 4 GiB limit,
  // and progress is not reported because there is no total.
  const bool known = artifact.Size > 0;
  const std::uint64_t cap = known ? static_cast<std::uint64_t>(artifact.Size) : maxArtifactBytes;
  const util::Clock& clock = opt.clock ? *opt.clock : util::SystemClock::instance();
  auto sha = newSha256();
  if (!sha) return std::unexpected(util::Error("update not downloaded: sha256 unavailable"));
  std::uint64_t done = 0;
  bool oversize = false, writeFailed = false, reported = false;
  util::Time last{};
  auto report = [&](bool force) {
    if (!known || !opt.progress) return;
    const util::Time now = clock.now();
    // The first call, a forced call and the one that reaches the cap ignore the interval; others
    // wait 250 ms after the last report.
    if (force || !reported || done >= cap ||
        now.sub(last) >= util::Duration(updateProgressInterval)) {
      opt.progress(static_cast<std::int64_t>(done), artifact.Size);
      reported = true;
      last = now;
    }
  };

  http::Request req{"GET", u->toString(), {}, std::nullopt};
  if (!opt.userAgent.empty()) req.headers.emplace_back("User-Agent", opt.userAgent);
  http::Options o;
  o.timeout = opt.timeout;
  o.onBody = [&](const http::Response& head, std::string_view piece) {
    if (head.status != 200) return true;  // a redirect's or an error's own body
    // The test precedes the write, so no byte beyond the cap reaches the disk: with a cap of 100
    // and 90 done, a piece of 11 makes 101 and stops the transfer, while a piece of 10 passes.
    if (done + piece.size() > cap) {
      oversize = true;
      return false;
    }
    // File and digest take the same pieces in the same order, so the digest describes what was
    // written. The counter moves only after both succeeded.
    if (!writeAll(fd, piece) || EVP_DigestUpdate(sha.get(), piece.data(), piece.size()) != 1) {
      writeFailed = true;
      return false;
    }
    done += piece.size();
    report(false);
    return true;
  };
  auto client = opt.client ? opt.client : std::make_shared<http::Client>();
  // A redirect only ever moves to https: one to plain http would tell a host of the redirect's
  // choosing which build is fetched. (A build served over http from the loopback address, as in
  // tests, may stay there.)
  const bool plainLoopback = u->scheme == "http";
  // Records that the refusal came from this check, so that the error can be told apart from a
  // failed connection.
  bool hopRefused = false;
  auto hopOK = [&](std::string_view, std::string_view to) -> std::expected<void, util::Error> {
    auto next = util::Url::parse(to);
    if (next && (next->scheme == "https" || (plainLoopback && next->scheme == "http" &&
                                             http::isLoopbackHost(next->hostname()))))
      return {};
    hopRefused = true;
    return std::unexpected(util::Error("redirect rejected"));
  };
  auto r = http::followRedirects(*client, std::move(req), hopOK, maxDownloadRedirects, ctx, o);
  if (!r && hopRefused)
    return std::unexpected(
        util::Error("update not downloaded: redirect rejected: only https addresses are followed"));
  if (!r)
    return std::unexpected(util::Error::wrap(
        "update not downloaded: no connection to the distribution server", r.error()));
  if (r->status != 200)
    return std::unexpected(util::Error(
        util::sprintf("update not downloaded: the distribution server responded %ld", r->status)));
  if (oversize)
    return std::unexpected(
        known ? errArtifactSizeMismatch()
              : util::Error("the build exceeds the allowed size \u2014 file deleted"));
  if (writeFailed)
    return std::unexpected(util::Error(
        std::string("update not downloaded: connection interrupted: ") + std::strerror(errno)));
  // The last report, unless the one for the final piece already said it all.
  if (!(reported && done >= cap)) report(true);
  // Excess was stopped while streaming, so this catches a body that ended early.
  if (known && done != cap) return std::unexpected(errArtifactSizeMismatch());
  const std::string got = finish(sha.get());
  // Both texts are 64 characters, and the wanted one was lower-cased by normalizeSHA256, so a
  // fixed-length byte comparison suffices.
  if (CRYPTO_memcmp(got.data(), want->data(), sha256HexLen) != 0)
    return std::unexpected(util::Error(
        "the downloaded file's checksum did not match the manifest \u2014 file deleted"));
  cleanup.closed = true;
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return std::unexpected(util::Error("failed to write the downloaded file"));
  const std::string final = folder + "/" + *name;
  if (::rename(tmpl.c_str(), final.c_str()) != 0)
    return std::unexpected(
        util::Error(std::string("failed to save the downloaded file: ") + std::strerror(errno)));
  // Set only after the rename succeeded; until then the destructor must still remove the temporary
  // file.
  keep = true;
  return Downloaded{final, static_cast<std::int64_t>(done)};
}

// The file is read from disk again in 64 KiB pieces, so a change made after the download shows up
// here. On a mismatch the error carries the first eight digits of the digest actually found.
std::expected<void, util::Error> VerifyArtifactFile(const std::string& path,
                                                    std::string_view expected) {
  auto want = normalizeSHA256(expected);
  if (!want) return std::unexpected(want.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Error("build file cannot be read"));
  auto sha = newSha256();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !sha || EVP_DigestUpdate(sha.get(), buf, static_cast<std::size_t>(n)) != 1) {
      ::close(fd);
      return std::unexpected(util::Error("build file cannot be read"));
    }
  }
  ::close(fd);
  const std::string got = finish(sha.get());
  if (CRYPTO_memcmp(got.data(), want->data(), sha256HexLen) != 0)
    return std::unexpected(util::Error(
        util::sprintf("checksum did not match: the file does not match the manifest (%s)",
                      got.substr(0, 8).c_str())));
  return {};
}

}  // namespace velmora::update
