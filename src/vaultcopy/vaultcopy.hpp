// Vault copy files ("*.velmora"): a 12-byte head ("VLMVBK01" and the header length, big-endian
// u32), a compact JSON header describing the vault inside, then the vault file's bytes unchanged.
//
//   auto h = vaultcopy::writeVaultBackup(dest, vaultPath, "1.4.8", idHex, 3, std::time(nullptr));
//   auto peek = vaultcopy::readVaultBackupHeader(dest);   // header only, never the vault bytes
//   auto r = vaultcopy::restoreVaultBackup(dest, vaultPath);
//
// A copy is read from the vault file once, so its size and checksum always describe the bytes that
// were written even when the vault is saved meanwhile. The restore checks length, checksum and the
// vault format before anything is moved, installs through "<vault>.restore.tmp" and a rename, and
// keeps the previous vault file under "<vault>.bak-<seconds>" (never replacing an older one). No
// temporary file is left behind on any path; a failed write leaves no copy.
//
// Errors are plain texts meant for the user (see the .cpp for the full list). Thread safety: the
// routines keep no state and take no locks; the caller keeps other writers off the vault file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "core/primitives.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::vaultcopy {

inline constexpr std::string_view backupMagic = "VLMVBK01";
inline constexpr std::uint32_t maxBackupHeaderLen = 8192;
inline constexpr std::int64_t backupFormatVersion = 1;
inline constexpr std::string_view backupFormat = "velmora-backup";
inline constexpr std::size_t backupHeadLen = 12;

struct BackupHeader {
  std::string format;
  std::int64_t version = 0;
  std::string appVersion;
  std::int64_t exportedAt = 0;
  std::uint32_t vaultVersion = 0;
  std::string vaultID;
  std::int64_t vaultSize = 0;
  std::string vaultSHA256;
  // Length of the JSON header as read or written; not part of the file's JSON.
  std::uint32_t headerLen = 0;
};

// What was installed: identity and version come from the vault bytes, not the header.
struct RestoreResult {
  BackupHeader header;
  std::uint32_t vaultVersion = 0;
  core::ID vaultID{};
};

struct VaultMeta {
  std::uint32_t version = 0;
  core::ID vaultID{};
};

template <class T>
using Result = std::expected<T, util::Error>;

// Reads and decodes the vault file (left locked). Errors: "failed to read the vault file",
// "the file is corrupted" (format), "the vault file is corrupted" (unlock-coded), others as is.
[[nodiscard]] Result<VaultMeta> backupVaultMeta(const std::string& vaultPath);

// SHA-256 (lower-case hex) and byte count of a file, streamed.
struct FileHash {
  std::string sha256;
  std::uint64_t size = 0;
};
[[nodiscard]] Result<FileHash> hashFile(const std::string& path);

// The compact JSON header in the file's key order.
[[nodiscard]] std::string encodeBackupHeader(const BackupHeader& h);

// Writes head, header and vault bytes to `sink` (which answers false on a failed write).
[[nodiscard]] Result<void> writeBackup(const std::function<bool(util::ByteView)>& sink,
                                       std::string_view header, util::ByteView vault);

// Writes a complete copy of the vault file to `dest` (mode 0600). `now` is Unix seconds.
[[nodiscard]] Result<BackupHeader> writeVaultBackup(const std::string& dest,
                                                    const std::string& vaultPath,
                                                    std::string_view appVersion,
                                                    std::string_view vaultIDHex,
                                                    std::uint32_t vaultVersion, std::int64_t now);

// Reads and checks the head and header, leaving `in` at the first vault byte.
[[nodiscard]] Result<BackupHeader> readBackupHeader(std::istream& in);
// Opens a copy file and reads its header only.
[[nodiscard]] Result<BackupHeader> readVaultBackupHeader(const std::string& path);

// Checks the whole copy and installs its vault bytes as the vault file. `now` names the set-aside
// file of the previous vault.
[[nodiscard]] Result<RestoreResult> restoreVaultBackup(const std::string& copyPath,
                                                       const std::string& vaultPath,
                                                       std::int64_t now);
// The same with the final install step supplied (a rename of the first path onto the second that
// answers false on failure), so the recovery from a failed install can be exercised.
using InstallFn = std::function<bool(const std::string& from, const std::string& to)>;
[[nodiscard]] Result<RestoreResult> restoreVaultBackup(const std::string& copyPath,
                                                       const std::string& vaultPath,
                                                       std::int64_t now, const InstallFn& install);

// Moves `path` to "<path>.bak-<stamp>" without ever replacing a file there ("-1", "-2", ... are
// added while the name is taken) and returns the name used; empty when `path` does not exist.
// Errors: "failed to prepare the vault file for deletion", "failed to save a copy of the vault
// file".
[[nodiscard]] Result<std::string> setAside(const std::string& path, std::string_view stamp);

}  // namespace velmora::vaultcopy
