#include "platform/protect.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace {

constexpr std::uint8_t blobVersion = 1;
constexpr std::size_t keyLen = 32;
constexpr std::size_t nonceLen = 12;
constexpr std::size_t tagLen = 16;
constexpr std::string_view blobAD = "velmora|local-protect";

std::mutex keyMu;
std::string keyPathOverride;  // guarded by keyMu

util::Error protectFailed(int code) {
  return util::Error("DPAPI: key protection failed (code " + std::to_string(code) + ")");
}
util::Error notDecrypted(int code) {
  return util::Error("DPAPI: key not decrypted (code " + std::to_string(code) + ")");
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reads exactly keyLen bytes; anything else is no usable key.
bool readKey(const std::string& path, util::SecretBytes& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  util::SecretBytes buf(keyLen + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != keyLen) return false;
  key = util::SecretBytes::copyOf(buf.view().first(keyLen));
  return true;
}

std::string currentKeyPath() {
  std::lock_guard lk(keyMu);
  if (!keyPathOverride.empty()) return keyPathOverride;
  auto dir = configDir();
  if (!dir) return {};
  return *dir + "/velmora/device-protect.key";
}

// The device key, made (0600, folder 0700) when `create` is set and none exists yet.
bool deviceKey(bool create, util::SecretBytes& key) {
  const std::string path = currentKeyPath();
  if (path.empty()) return false;
  std::lock_guard lk(keyMu);
  if (readKey(path, key)) return true;
  if (!create) return false;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)::chmod(dir.c_str(), 0700);
  }
  util::SecretBytes fresh(keyLen);
  if (RAND_bytes(fresh.data(), static_cast<int>(keyLen)) != 1) return false;
  // A temporary name and a link into place: a reader never sees a half-written key, and a key
  // that appeared meanwhile is kept rather than replaced.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, fresh.data(), keyLen) == static_cast<ssize_t>(keyLen) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  return ok && readKey(path, key);
}

}  // namespace

std::string deviceKeyPath() {
  return currentKeyPath();
}

void setDeviceKeyPath(std::string path) {
  std::lock_guard lk(keyMu);
  keyPathOverride = std::move(path);
}

std::expected<util::Bytes, util::Error> protectLocal(util::ByteView plain) {
  if (plain.empty()) return std::unexpected(protectFailed(-1));
  util::SecretBytes key;
  if (!deviceKey(true, key)) return std::unexpected(protectFailed(-1));
  util::Bytes out(1 + nonceLen + plain.size() + tagLen);
  out[0] = blobVersion;
  std::uint8_t* nonce = out.data() + 1;
  if (RAND_bytes(nonce, static_cast<int>(nonceLen)) != 1) return std::unexpected(protectFailed(-1));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(protectFailed(-2));
  int len = 0;
  std::uint8_t* ct = nonce + nonceLen;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(blobAD.data()),
                        static_cast<int>(blobAD.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLen),
                          ct + plain.size()) != 1)
    return std::unexpected(protectFailed(-1));
  return out;
}

std::expected<util::SecretBytes, util::Error> unprotectLocal(util::ByteView blob) {
  if (blob.size() < 1 + nonceLen + tagLen || blob[0] != blobVersion)
    return std::unexpected(notDecrypted(-1));
  util::SecretBytes key;
  if (!deviceKey(false, key)) return std::unexpected(notDecrypted(-1));
  const std::uint8_t* nonce = blob.data() + 1;
  const std::size_t ctLen = blob.size() - 1 - nonceLen - tagLen;
  const std::uint8_t* ct = nonce + nonceLen;
  std::array<std::uint8_t, tagLen> tag{};
  std::copy_n(ct + ctLen, tagLen, tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(notDecrypted(-2));
  util::SecretBytes out(ctLen);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(blobAD.data()),
                        static_cast<int>(blobAD.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLen), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1)
    return std::unexpected(notDecrypted(-1));
  return out;
}

}  // namespace velmora::platform
