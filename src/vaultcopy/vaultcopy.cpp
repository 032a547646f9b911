/*
 * Makes copies of a vault file and restores a vault from one. A copy is a fixed-length head (magic
 * and header length), a JSON header, then the vault's bytes unchanged. The writing path reads the
 * vault once into memory, records its size and SHA-256 in the header and writes the three parts in
 * order. The restoring path checks header, total size, checksum and vault decoding before it
 * touches the vault's path; only then does it write a temporary file, rename the present vault
 * aside and install the new one. The functions share no state between calls.
 */
#include "vaultcopy/vaultcopy.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/vault.hpp"
#include "util/codec.hpp"
#include "util/json_writer.hpp"

namespace velmora::vaultcopy {
namespace {

using util::Bytes;
using util::ByteView;
using util::Error;

std::unexpected<Error> fail(const char* text) {
  return std::unexpected(Error(text));
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Aborts when the digest cannot be computed, so callers have no error to handle. Restore compares
// this text with the header's, so the hex form must stay the same for existing copies to match.
std::string sha256Hex(ByteView b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr) != 1) std::abort();
  return util::hexEncode(ByteView(d, n));
}

// Reads the whole file, refusing to read more than `limit` bytes (one byte past is enough to know
// it is too large). nullopt on a read failure.
std::optional<Bytes> readBounded(const std::string& path, std::size_t limit, bool& tooLarge) {
  tooLarge = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before the insert, so `out` never grows past `limit`, and a file of exactly `limit`
    // bytes passes. With a limit of 100000, reads of 65536 and 34465 bytes make 100001: `tooLarge`
    // is set and only the first 65536 bytes are returned.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      tooLarge = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Loops because write() may take only part of the buffer; each pass drops what was taken. An empty
// view succeeds without a system call.
bool writeAll(int fd, ByteView b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Go's decoding into a typed field: null keeps the zero value, any other kind of value or a
// number out of the field's range is a type error.
template <class Int>
bool getInt(const nlohmann::json& j, const char* key, Int& out) {
  auto it = j.find(key);
  // A missing key counts as null: `out` keeps the value it came with and the call succeeds.
  if (it == j.end() || it->is_null()) return true;
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values. With a 32-bit unsigned Int, 4294967295 fits and 4294967296 is refused.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  // The JSON parser stores non-negative integers as unsigned, so parsed text gets here only with
  // negative numbers. For an unsigned Int the minimum is 0, so -1 is refused; a fraction such as
  // 1.5 matches neither branch and fails below.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return false;
    if (v > 0 &&
        static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return false;
    out = static_cast<Int>(v);
    return true;
  }
  return false;
}

bool getString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Cleanup on a failure path: the result is ignored so that the caller reports the first failure.
void removeQuietly(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace

// Decodes the whole file from its bytes alone to get the version and ID. Two error codes are given
// texts that fit a file; other errors keep their own.
Result<VaultMeta> backupVaultMeta(const std::string& vaultPath) {
  bool tooLarge = false;
  auto image = readBounded(vaultPath, core::MaxVaultLen, tooLarge);
  if (!image) return fail("failed to read the vault file");
  auto v = core::VaultFromBytes(*image);
  if (!v) {
    if (v.error().code == core::ErrCodeUnlock) return fail("the vault file is corrupted");
    if (v.error().code == core::ErrCodeFormat) return fail("the file is corrupted");
    return std::unexpected(util::Error(v.error()));
  }
  return VaultMeta{(*v)->Version(), (*v)->VaultID()};
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file and no size limit applies.
// The size is summed from the bytes hashed, so both results describe the same data.
Result<FileHash> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("failed to read the vault file");
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
  std::uint8_t buf[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("failed to read the vault file");
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  return FileHash{util::hexEncode(ByteView(d, len)), total};
}

// The keys must match those readBackupHeader looks up, since it takes a missing key without an
// error. `headerLen` is left out because the length is stored in the head, before the JSON.
std::string encodeBackupHeader(const BackupHeader& h) {
  return util::writeJson([&](util::JsonWriter& w) {
    w.beginObject();
    w.key("format");
    w.string(h.format);
    w.key("version");
    w.integer(h.version);
    w.key("app_version");
    w.string(h.appVersion);
    w.key("exported_at");
    w.integer(h.exportedAt);
    w.key("vault_version");
    w.unsignedInteger(h.vaultVersion);
    w.key("vault_id");
    w.string(h.vaultID);
    w.key("vault_size");
    w.integer(h.vaultSize);
    w.key("vault_sha256");
    w.string(h.vaultSHA256);
    w.endObject();
  });
}

Result<void> writeBackup(const std::function<bool(ByteView)>& sink, std::string_view header,
                         ByteView vault) {
  std::uint8_t head[backupHeadLen];
  std::copy(backupMagic.begin(), backupMagic.end(), head);
  const auto n = static_cast<std::uint32_t>(header.size());
  // The length is big-endian, right after the 8-byte magic: a 300-byte header gives 0, 0, 1, 44.
  head[8] = static_cast<std::uint8_t>(n >> 24);
  head[9] = static_cast<std::uint8_t>(n >> 16);
  head[10] = static_cast<std::uint8_t>(n >> 8);
  head[11] = static_cast<std::uint8_t>(n);
  // The order of the calls is the file layout; the first one that fails stops the rest.
  if (!sink(ByteView(head, sizeof head)) || !sink(util::asBytes(header)) || !sink(vault))
    return fail("failed to write the copy");
  return {};
}

Result<BackupHeader> writeVaultBackup(const std::string& dest, const std::string& vaultPath,
                                      std::string_view appVersion, std::string_view vaultIDHex,
                                      std::uint32_t vaultVersion, std::int64_t now) {
  // One read: the bytes hashed are the bytes written, whatever saves happen meanwhile.
  bool tooLarge = false;
  auto image = readBounded(vaultPath, core::MaxVaultLen, tooLarge);
  if (!image) return fail("failed to read the vault file");
  // The reader refuses a vault size below 1 or above the same limit, so such a copy could never be
  // restored.
  if (tooLarge || image->empty()) return fail("the vault file is empty or exceeds the size limit");

  BackupHeader h;
  h.format = std::string(backupFormat);
  h.version = backupFormatVersion;
  h.appVersion = std::string(appVersion);
  h.exportedAt = now;
  h.vaultVersion = vaultVersion;
  h.vaultID = std::string(vaultIDHex);
  h.vaultSize = static_cast<std::int64_t>(image->size());
  h.vaultSHA256 = sha256Hex(*image);
  const std::string header = encodeBackupHeader(h);
  // Checked before `dest` is opened, so a refusal here leaves an existing file there untouched.
  if (header.size() > maxBackupHeaderLen) return fail("the copy header is too large");

  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to create the copy file");
  auto wrote = writeBackup([fd](ByteView b) { return writeAll(fd, b); }, header, *image);
  if (!wrote) {
    ::close(fd);
    removeQuietly(dest);
    return std::unexpected(wrote.error());
  }
  // close() can report a write error that was delayed, so the copy counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    removeQuietly(dest);
    return fail("failed to write the copy file");
  }
  h.headerLen = static_cast<std::uint32_t>(header.size());
  return h;
}

// On success the stream stands at the first vault byte, where restoreVaultBackup goes on reading.
Result<BackupHeader> readBackupHeader(std::istream& in) {
  char head[backupHeadLen];
  if (!in.read(head, sizeof head)) return fail("this is not a velmora copy file");
  if (std::string_view(head, 8) != backupMagic) return fail("this is not a velmora copy file");
  // Read as unsigned so that bytes from 0x80 up are not sign-extended before the shifts.
  const auto* u = reinterpret_cast<const unsigned char*>(head);
  const std::uint32_t n = (std::uint32_t{u[8]} << 24) | (std::uint32_t{u[9]} << 16) |
                          (std::uint32_t{u[10]} << 8) | std::uint32_t{u[11]};
  // The length comes from the file, so it is bounded before the buffer is allocated.
  if (n == 0 || n > maxBackupHeaderLen) return fail("the copy header is corrupted");
  std::string text(n, '\0');
  if (!in.read(text.data(), n)) return fail("the copy header is truncated");

  // The `false` turns parse exceptions off; bad JSON gives a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the copy header is corrupted");
  BackupHeader h;
  if (!getString(j, "format", h.format) || !getInt(j, "version", h.version) ||
      !getString(j, "app_version", h.appVersion) || !getInt(j, "exported_at", h.exportedAt) ||
      !getInt(j, "vault_version", h.vaultVersion) || !getString(j, "vault_id", h.vaultID) ||
      !getInt(j, "vault_size", h.vaultSize) || !getString(j, "vault_sha256", h.vaultSHA256))
    return fail("the copy header is corrupted");
  if (h.format != backupFormat) return fail("this is not a velmora copy file");
  if (h.version != backupFormatVersion)
    return std::unexpected(Error("copy format " + std::to_string(h.version) +
                                 " is not supported by this version of the app"));
  // Restore allocates a buffer of this size, and a negative value cast to size_t would be huge.
  if (h.vaultSize < 1 || h.vaultSize > static_cast<std::int64_t>(core::MaxVaultLen))
    return fail("the copy header has an invalid vault size");
  h.headerLen = n;
  return h;
}

Result<BackupHeader> readVaultBackupHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("failed to open the copy file");
  return readBackupHeader(in);
}

// Moves the file to a free name beside it and returns that name, or an empty string when there was
// nothing to move. lstat looks at a symbolic link itself, so a dangling one is moved too.
Result<std::string> setAside(const std::string& path, std::string_view stamp) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail("failed to prepare the vault file for deletion");
  }
  const std::string base = path + ".bak-" + std::string(stamp);
  for (int i = 0; i < 1000; ++i) {
    // With stamp 1700 the names tried end in ".bak-1700", ".bak-1700-1" and so on up to
    // ".bak-1700-999"; an existing file is never replaced.
    const std::string aside = i == 0 ? base : base + "-" + std::to_string(i);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail("failed to save a copy of the vault file");
    // A file system without no-replace renames: a hard link refuses an existing name too.
    if (::link(path.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail("failed to save a copy of the vault file");
    }
    // After the link both names point to the same file, and removing the old one completes the
    // move. If that fails, the new name is dropped so the vault stays where it was.
    if (::unlink(path.c_str()) != 0) {
      ::unlink(aside.c_str());
      return fail("failed to save a copy of the vault file");
    }
    return aside;
  }
  return fail("failed to save a copy of the vault file");
}

Result<RestoreResult> restoreVaultBackup(const std::string& copyPath, const std::string& vaultPath,
                                         std::int64_t now) {
  // The temporary file sits in the vault's own directory, so a plain rename can put it in place in
  // one step.
  return restoreVaultBackup(copyPath, vaultPath, now,
                            [](const std::string& from, const std::string& to) {
                              return std::rename(from.c_str(), to.c_str()) == 0;
                            });
}

Result<RestoreResult> restoreVaultBackup(const std::string& copyPath, const std::string& vaultPath,
                                         std::int64_t now, const InstallFn& install) {
  std::ifstream in(copyPath, std::ios::binary);
  if (!in) return fail("failed to open the copy file");
  auto h = readBackupHeader(in);
  if (!h) return std::unexpected(h.error());

  struct stat st {};
  if (::stat(copyPath.c_str(), &st) != 0) return fail("failed to read the copy file");
  // The three parts must fill the file exactly, so both missing and extra bytes are refused before
  // the vault is read.
  const auto want = static_cast<std::uint64_t>(backupHeadLen) + h->headerLen +
                    static_cast<std::uint64_t>(h->vaultSize);
  if (static_cast<std::uint64_t>(st.st_size) != want)
    return fail("the copy is corrupted or truncated");

  // The size is bounded by the header check above (64 MiB), so the bytes are held whole: they are
  // hashed, decoded and written from the same buffer.
  Bytes image(static_cast<std::size_t>(h->vaultSize));
  if (!in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size())))
    return fail("failed to read the copy");
  if (sha256Hex(image) != h->vaultSHA256)
    return fail("the copy is corrupted: the checksum does not match");
  auto v = core::VaultFromBytes(image);
  if (!v) return fail("the copy does not contain a velmora vault file (or it is corrupted)");

  const std::string tmp = vaultPath + ".restore.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("failed to prepare the vault restore");
  // The open mode applies only to a newly created file, so fchmod also covers a leftover
  // temporary. fsync comes before the rename so that the vault's name does not point to data not
  // yet on disk.
  const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, image) && ::fsync(fd) == 0;
  // close() is tested first so that the descriptor is closed even when a step above failed.
  if (::close(fd) != 0 || !ok) {
    removeQuietly(tmp);
    return fail("failed to read the copy");
  }

  // Up to here the present vault is untouched. An empty name means there was none, so nothing has
  // to be put back if the install fails.
  auto aside = setAside(vaultPath, std::to_string(now));
  if (!aside) {
    removeQuietly(tmp);
    return std::unexpected(aside.error());
  }
  if (!install(tmp, vaultPath)) {
    removeQuietly(tmp);
    // Without this the device would be left with no vault file at all.
    if (!aside->empty()) std::rename(aside->c_str(), vaultPath.c_str());
    return fail("failed to restore the vault from the copy");
  }
  // Version and ID come from the decoded vault, not from what the header says about it.
  return RestoreResult{*h, (*v)->Version(), (*v)->VaultID()};
}

}  // namespace velmora::vaultcopy
