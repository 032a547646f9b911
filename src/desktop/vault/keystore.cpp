/*
 * Keeps small secrets as sealed files in the vault directory: writing seals the plaintext and
 * replaces the file, reading loads the whole file and unseals it. The secret key has an extra
 * layer, being stored as base64 text, so secretKeyStoredKey chains skStoreGet and secretKeyFromB64
 * while storeSecretKey does the reverse. Tokens are sealed as they are, in one file per name. Both
 * kinds share the same helpers for reading, removing and renaming files, and the only state is
 * what is on disk.
 */
#include "desktop/vault/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/session/errorlog.hpp"
#include "desktop/state_file.hpp"
#include "platform/protect.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

namespace {

constexpr std::size_t secretKeyLen = 32;
// Key files are a few hundred bytes; anything far larger is not ours and is not read whole.
constexpr off_t maxKeyFileLen = 1 << 20;

// Missing is kept apart from Failed so that callers can report an absent file as nothing stored
// and still raise an error for one that exists but cannot be read.
enum class ReadResult { Ok, Missing, Failed };

ReadResult readWhole(const std::string& path, util::Bytes& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // next. Directories and devices are refused along with oversized files.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxKeyFileLen) {
    ::close(fd);
    return ReadResult::Failed;
  }
  // One byte more than the reported size leaves room for the read that returns 0 at end of file. A
  // 300-byte file gets a 301-byte buffer, which is cut back to 300 after the loop.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal may interrupt the read before any data arrives; the same read is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return ReadResult::Ok;
}

// A file that is already gone counts as removed, so clearing twice succeeds.
std::expected<void, util::Error> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(util::osError("remove", path, errno));
  return {};
}

std::expected<void, util::Error> renameAside(const std::string& path, std::string_view suffix,
                                             const char* failure) {
  struct stat st {};
  // With nothing at the path there is nothing to keep, and the backup succeeds. lstat looks at a
  // symbolic link itself, which is also what rename moves.
  if (::lstat(path.c_str(), &st) != 0) return {};
  const std::string aside = path + ".bak-" + std::string(suffix);
  // This moves the file instead of copying it: afterwards the original path is empty and the store
  // reads as having nothing. An earlier copy with the same suffix is replaced.
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(util::Error(failure));
  return {};
}

// One message for every way the content can be bad: it does not unseal, is not base64, or decodes
// to the wrong length.
util::Error corruptKey() {
  return util::Error("the secret key on this device is corrupted");
}

}  // namespace

std::string secretKeyPath(const std::string& dir) {
  return dir + "/secret_key.dat";
}

// Tells only that a file exists. It is not opened, so a corrupted key still counts as present.
bool skStorePresent(const std::string& dir) {
  struct stat st {};
  return ::stat(secretKeyPath(dir).c_str(), &st) == 0;
}

std::expected<std::optional<util::SecretBytes>, util::Error> skStoreGet(const std::string& dir) {
  util::Bytes blob;
  switch (readWhole(secretKeyPath(dir), blob)) {
    case ReadResult::Missing:
      return std::nullopt;
    case ReadResult::Failed:
      return std::unexpected(util::Error("failed to read the device secret key"));
    case ReadResult::Ok:
      break;
  }
  auto opened = platform::unprotectLocal(blob);
  // A keyring that will not give the key says so: the file itself may be fine.
  if (!opened && platform::deviceKeyRefused(opened.error())) return std::unexpected(opened.error());
  if (!opened) return std::unexpected(corruptKey());
  return std::optional<util::SecretBytes>(std::move(*opened));
}

std::expected<void, util::Error> skStoreSet(const std::string& dir, util::ByteView text) {
  auto blob = platform::protectLocal(text);
  if (!blob) return std::unexpected(blob.error());
  return writeFileAtomic(secretKeyPath(dir), *blob);
}

std::expected<void, util::Error> skStoreClear(const std::string& dir) {
  return removeIfPresent(secretKeyPath(dir));
}

std::expected<void, util::Error> skStoreBackup(const std::string& dir, std::string_view suffix) {
  return renameAside(secretKeyPath(dir), suffix, "failed to save a copy of the device secret key");
}

std::expected<void, util::Error> storeSecretKey(const std::string& dir, util::ByteView key) {
  if (key.size() != secretKeyLen)
    return std::unexpected(util::Error("secret key of invalid length"));
  // The file holds the key as base64 text, 44 characters for 32 bytes, and secretKeyFromB64
  // expects that form when reading back.
  std::string text = util::Base64::standard().encode(key);
  auto r = skStoreSet(dir, util::asBytes(text));
  util::wipe(text);
  return r;
}

std::expected<std::optional<util::SecretBytes>, util::Error> secretKeyFromB64(util::ByteView text) {
  // Empty text means no key, not a corrupted one.
  if (text.empty()) return std::nullopt;
  auto raw = util::Base64::standard().decode(util::asChars(text));
  if (!raw) return std::unexpected(corruptKey());
  util::SecretBytes key(std::move(*raw));
  if (key.size() != secretKeyLen) return std::unexpected(corruptKey());
  return std::optional<util::SecretBytes>(std::move(key));
}

std::expected<std::optional<util::SecretBytes>, util::Error> secretKeyStoredKey(
    const std::string& dir) {
  auto text = skStoreGet(dir);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  return secretKeyFromB64(**text);
}

void rememberSecretKey(const std::string& dir, util::ByteView key) {
  // A key of the wrong length is dropped without a log entry; only a failed save is logged.
  if (key.size() != secretKeyLen) return;
  if (!storeSecretKey(dir, key))
    LogEvent("secret-key-store",
             "failed to save the device secret key: the next sign-in will require entering the key "
             "manually");
}

std::string tokenStorePath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name) + "_token.dat";
}

std::expected<std::string, util::Error> tokenStoreGet(const std::string& dir,
                                                      std::string_view name) {
  util::Bytes blob;
  switch (readWhole(tokenStorePath(dir, name), blob)) {
    case ReadResult::Missing:
      // Callers cannot tell a missing file from a stored empty token, as both read as empty text.
      return std::string();
    case ReadResult::Failed:
      return std::unexpected(util::Error("failed to read the device token"));
    case ReadResult::Ok:
      break;
  }
  auto opened = platform::unprotectLocal(blob);
  // Tested before the general failure so that a refusal by the keyring is not reported as a
  // corrupted token.
  if (!opened && platform::deviceKeyRefused(opened.error())) return std::unexpected(opened.error());
  if (!opened) return std::unexpected(util::Error("the token on this device is corrupted"));
  return std::string(util::asChars(*opened));
}

std::expected<void, util::Error> tokenStoreSet(const std::string& dir, std::string_view name,
                                               std::string_view token) {
  auto blob = platform::protectLocal(util::asBytes(token));
  if (!blob) return std::unexpected(blob.error());
  if (blob->empty()) return std::unexpected(util::Error("failed to protect the device token"));
  return writeFileAtomic(tokenStorePath(dir, name), *blob);
}

std::expected<void, util::Error> tokenStoreClear(const std::string& dir, std::string_view name) {
  return removeIfPresent(tokenStorePath(dir, name));
}

std::expected<void, util::Error> tokenStoreBackup(const std::string& dir, std::string_view name,
                                                  std::string_view suffix) {
  return renameAside(tokenStorePath(dir, name), suffix,
                     "failed to save a copy of the device token");
}

}  // namespace velmora::desktop
