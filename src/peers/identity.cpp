// Device identity ("device.json"), the own-pair PIN, guest PINs and device ids.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include <openssl/rand.h>

#include "core/primitives.hpp"
#include "peers/peers.hpp"
#include "util/codec.hpp"
#include "util/detail/utf8.hpp"
#include "util/json.hpp"

namespace velmora::peers {

// Keeps this device's id and name in a small JSON file inside the vault directory, and makes or
// decodes the PINs and ids used with other devices. DeviceID reads the file, or creates an id and
// saves it. RenameDevice goes through DeviceID so that the id survives a new name, and both save
// through WriteDeviceFile, which swaps in a complete file. The host name found here is the
// fallback name, empty when the system call fails. The PIN and id helpers touch no file and share
// no state.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

// The temporary file sits in the target's own directory because rename replaces a file atomically
// only within one file system. An error before the rename leaves the old file untouched.
Status WriteDeviceFile(const std::string& path, const DeviceFile& f) {
  const auto dir = std::filesystem::path(path).parent_path();
  std::string tmpl = (dir / "device-XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", the suffix mkstemps must leave alone. The call writes the
  // chosen name back into tmpl, so the remover below has to be built after it.
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return std::unexpected(util::osError("open", tmpl, errno));
  // Cleans up on each return path. After a successful rename the temporary name is gone, and the
  // unlink simply finds nothing.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmpl};
  // The error number arrives as an argument, read before close can overwrite errno.
  auto fail = [&](const char* op, int e) -> Status {
    ::close(fd);
    return std::unexpected(util::osError(op, tmpl, e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  util::Json j;
  j["id"] = f.ID;
  j["name"] = f.Name;
  auto text = util::jsonMarshal(j);
  if (!text) {
    ::close(fd);
    return std::unexpected(text.error());
  }
  std::size_t off = 0;
  while (off < text->size()) {
    // A write may take fewer bytes than asked: if 50 of 80 go out, the next round sends 30 from
    // offset 50.
    const ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // On disk before it takes the old file's place, so a crash leaves the old name or the new one.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // This does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(util::osError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0)
    return std::unexpected(util::osError("rename", tmpl, errno));
  // Syncing the directory makes the rename itself durable. It is best effort, since the new file
  // is already in place.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

Result<DeviceIdentity> DeviceID(const std::string& vaultDir,
                                const std::function<std::string()>& hostName) {
  std::error_code ec;
  std::filesystem::create_directories(vaultDir, ec);
  if (ec) return std::unexpected(util::osError("mkdir", vaultDir, ec.value()));
  ::chmod(vaultDir.c_str(), 0700);
  const std::string path = (std::filesystem::path(vaultDir) / "device.json").string();
  // Asked only when a name is needed; an empty callback means the system's host name.
  const auto host = [&] { return hostName ? hostName() : HostName(); };

  std::string text;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // An identity is two short strings; a huge file is damaged, not worth reading.
      if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
  }
  // Text that is not a JSON object, or has no non-empty string id, falls through to a new identity
  // below.
  if (auto j = util::jsonParse(text); j && j->is_object()) {
    DeviceFile f;
    if (auto it = j->find("id"); it != j->end() && it->is_string()) f.ID = it->get<std::string>();
    if (auto it = j->find("name"); it != j->end() && it->is_string())
      f.Name = it->get<std::string>();
    if (!f.ID.empty()) {
      // Only the name is filled in here and the id stays. A failed save is ignored, because the
      // identity is still usable.
      if (f.Name.empty() || f.Name == "localhost") {
        if (auto name = host(); !name.empty()) {
          f.Name = name;
          (void)WriteDeviceFile(path, f);
        }
      }
      return DeviceIdentity{f.ID, f.Name};
    }
  }
  // 16 random bytes become 32 hex digits, the length DecodeDeviceID accepts. Here a failed save
  // fails the call, as an unsaved id would be different next time.
  auto raw = core::randomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  DeviceFile f{util::hexEncode(*raw), host()};
  if (auto w = WriteDeviceFile(path, f); !w) return std::unexpected(w.error());
  return DeviceIdentity{f.ID, f.Name};
}

// Trims spaces and tabs at both ends, then refuses bad input rather than repairing it. Length is
// counted in decoded characters, not bytes, so "é" counts once though it takes two bytes.
Result<std::string> CheckDeviceName(std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::unexpected(Error("the device name is empty"));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    const auto [r, n] = util::detail::decodeRune(name, i);
    // A name other devices show must not reorder or hide the text around it.
    const bool bidi = (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e ||
                      r == 0x200f || r == 0x061c;
    // A length of 0 marks bytes that do not decode. It must return here, or the index would never
    // move on.
    if (n == 0 || r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) || bidi)
      return std::unexpected(Error("the device name contains control characters"));
    i += n;
  }
  if (chars > maxDeviceNameChars)
    return std::unexpected(Error("the device name is longer than 64 characters"));
  return std::string(name);
}

// The name is checked before anything touches the disk, so a refused name creates no file.
Result<std::string> RenameDevice(const std::string& vaultDir, std::string_view name) {
  auto clean = CheckDeviceName(name);
  if (!clean) return std::unexpected(clean.error());
  // Supplies the id to keep. In a new vault this first creates an identity under the host name,
  // which the write below then replaces.
  auto ident = DeviceID(vaultDir, nullptr);
  if (!ident) return std::unexpected(ident.error());
  const std::string path = (std::filesystem::path(vaultDir) / "device.json").string();
  if (auto w = WriteDeviceFile(path, DeviceFile{ident->ID, *clean}); !w)
    return std::unexpected(w.error());
  return clean;
}

// The same master key gives the same PIN, so devices sharing the key need not exchange it. The
// result is 32 ASCII hex digits.
Result<SecretBytes> DerivePairPIN(ByteView masterKey) {
  if (masterKey.empty()) return std::unexpected(Error("p2p: empty master key"));
  // HKDF's first 16 output bytes are the same whether 16 or 32 are asked for.
  auto okm = core::hkdfDerive(masterKey, util::asBytes(pairPINSalt), util::asBytes(pairPINInfo));
  if (!okm) return std::unexpected(okm.error());
  static constexpr char digits[] = "0123456789abcdef";
  SecretBytes pin(32);
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: byte 0xa7 becomes "a" and then "7".
    pin[2 * i] = static_cast<std::uint8_t>(digits[(*okm)[i] >> 4]);
    pin[2 * i + 1] = static_cast<std::uint8_t>(digits[(*okm)[i] & 15]);
  }
  return pin;
}

Result<SecretBytes> NewGuestPIN() {
  SecretBytes pin(guestPINLength);
  for (int i = 0; i < guestPINLength; ++i) {
    // Rejection sampling: bytes 250..255 would favour the digits 0..5.
    for (;;) {
      std::uint8_t b = 0;
      if (RAND_bytes(&b, 1) != 1)
        return std::unexpected(Error("p2p: guest: PIN generation: crypto/rand: read failed"));
      // The 250 accepted values give each digit exactly 25 chances. 137 yields "7", while 253 is
      // drawn again.
      if (b < 250) {
        pin[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('0' + b % 10);
        break;
      }
    }
  }
  return pin;
}

// The length check must come before the copy, which would otherwise run past the 16-byte array.
Result<ID16> DecodeDeviceID(std::string_view text) {
  auto raw = util::hexDecode(text);
  if (!raw || raw->size() != 16)
    return std::unexpected(Error("p2p: the saved device id is damaged"));
  ID16 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

}  // namespace velmora::peers
