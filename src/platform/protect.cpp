#include "platform/protect.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

#ifdef VELMORA_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace velmora::platform {

namespace {

constexpr std::uint8_t blobVersion = 1;
constexpr std::size_t keyLen = 32;
constexpr std::size_t nonceLen = 12;
constexpr std::size_t tagLen = 16;
constexpr std::string_view blobAD = "velmora|local-protect";
constexpr std::string_view keyFileName = "/velmora/device-protect.key";

std::mutex keyMu;
std::string keyPathOverride;                         // guarded by keyMu
bool secretServiceOn = true;                         // guarded by keyMu
DeviceKeyNotice keyNotice;                           // guarded by keyMu
bool noticeGiven = false;                            // guarded by keyMu
DeviceKeyStore lastStore = DeviceKeyStore::Unknown;  // guarded by keyMu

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

// The caller holds keyMu.
void noticeOnce(std::string_view text, std::string_view path = {}) {
  if (noticeGiven) return;
  noticeGiven = true;
  if (keyNotice) keyNotice(text, path);
}

// Reads exactly keyLen bytes from a regular file; anything else is no usable key.
bool readKey(const std::string& path, util::SecretBytes& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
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

// Writes a key file (0600, folder 0700). A temporary name and a link into place: a reader never
// sees a half-written key, and a key that appeared meanwhile is kept rather than replaced.
bool writeKey(const std::string& path, util::ByteView key) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)::chmod(dir.c_str(), 0700);
  }
  // A temporary name of this process's own (writers within it take turns under the key's lock):
  // two processes making the key at once must not remove each other's file before it is linked.
  const std::string tmp = path + ".new." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  return ok;
}

bool freshKey(util::SecretBytes& key) {
  util::SecretBytes fresh(keyLen);
  if (RAND_bytes(fresh.data(), static_cast<int>(keyLen)) != 1) return false;
  key = std::move(fresh);
  return true;
}

std::string stateKeyPath() {
  auto dir = stateDir();
  return dir ? *dir + std::string(keyFileName) : std::string();
}

// Where earlier versions kept the key: beside the vault, in the configuration tree.
std::string legacyKeyPath() {
  auto dir = configDir();
  return dir ? *dir + std::string(keyFileName) : std::string();
}

#ifdef VELMORA_HAVE_LIBSECRET

// Found: the key. Missing: the service answered, holds no key of ours and its default keyring is
// unlocked: the one case where a new key may be made. Locked: a keyring is locked or its unlock
// prompt was dismissed. Unreachable: a service is there but does not answer. Absent: no Secret
// Service exists on this session at all (no session bus, or no one owns the name).
enum class Lookup { Found, Missing, Locked, Unreachable, Absent };

constexpr const char* itemLabel = "Velmora device key";
constexpr const char* purposeAttr = "purpose";
constexpr const char* purposeValue = "local-protect";
// A locked keyring may ask the user; D-Bus itself gives up on a call after 25 seconds.
constexpr auto serviceTimeout = std::chrono::seconds(25);

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.helvorin.velmora.DeviceKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = purposeAttr;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Cancels a Secret Service call that does not answer in time (a keyring daemon that hangs, a
// prompt nobody answers), so protection falls back instead of blocking an unlock for good.
class Deadline {
 public:
  Deadline() : cancel_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, serviceTimeout, [this] { return done_; }))
        g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Lookup failed(GError* err) {
  const bool absent = err->domain == G_IO_ERROR ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND);
  const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(err);
  return absent && !cancelled ? Lookup::Absent : Lookup::Unreachable;
}

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ObjFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};

bool keyFromText(const char* text, std::size_t len, util::SecretBytes& key) {
  if (len != 2 * keyLen) return false;
  util::SecretBytes raw(keyLen);
  for (std::size_t i = 0; i < keyLen; ++i) {
    const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  key = std::move(raw);
  return true;
}

Lookup serviceLookup(util::SecretBytes& key) {
  Deadline deadline;
  GError* err = nullptr;
  std::unique_ptr<SecretService, ObjFree> svc(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &err));
  if (err != nullptr) return failed(err);
  if (!svc) return Lookup::Unreachable;
  GHashTable* attrs = secret_attributes_build(keySchema(), purposeAttr, purposeValue, nullptr);
  // Locked items are listed too and their keyring asked to unlock (a prompt on a desktop): an
  // item we cannot read is never mistaken for no item.
  std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
      svc.get(), keySchema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      deadline.get(), &err));
  g_hash_table_unref(attrs);
  if (err != nullptr) return failed(err);
  bool locked = false;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize len = 0;
    const gchar* text = secret_value_get(value, &len);
    const bool ok = keyFromText(text, len, key);
    secret_value_unref(value);
    if (ok) return Lookup::Found;
  }
  if (locked) return Lookup::Locked;
  // No item of ours: a new key is made only where it would land in an unlocked keyring, else it
  // might sit beside an older key in a keyring we cannot see into.
  std::unique_ptr<SecretCollection, ObjFree> def(secret_collection_for_alias_sync(
      svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &err));
  if (err != nullptr) return failed(err);
  if (def && secret_collection_get_locked(def.get())) return Lookup::Locked;
  return Lookup::Missing;
}

bool serviceStore(util::ByteView key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(2 * key.size(), '\0');
  for (std::size_t i = 0; i < key.size(); ++i) {
    text[2 * i] = digits[key[i] >> 4];
    text[2 * i + 1] = digits[key[i] & 15];
  }
  Deadline deadline;
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, itemLabel, text.c_str(),
                                 deadline.get(), &err, purposeAttr, purposeValue, nullptr);
  util::wipe(text);
  if (err != nullptr) g_error_free(err);
  return ok == TRUE;
}

// The key from the Secret Service, moving a key file of ours into it first; a new key only when
// the service answered that it holds none and its keyring is open.
Lookup serviceKey(bool create, util::SecretBytes& key) {
  const Lookup found = serviceLookup(key);
  if (found != Lookup::Missing) return found;
  for (const std::string& path : {stateKeyPath(), legacyKeyPath()}) {
    if (path.empty() || !readKey(path, key)) continue;
    util::SecretBytes stored;
    if (!serviceStore(key) || serviceLookup(stored) != Lookup::Found ||
        !util::constantTimeEqual(stored, key))
      return Lookup::Unreachable;
    ::unlink(path.c_str());
    return Lookup::Found;
  }
  if (!create) return Lookup::Missing;
  if (!freshKey(key) || !serviceStore(key)) return Lookup::Unreachable;
  util::SecretBytes stored;
  const Lookup back = serviceLookup(stored);
  if (back == Lookup::Found && !util::constantTimeEqual(stored, key)) return Lookup::Unreachable;
  return back;
}

#endif  // VELMORA_HAVE_LIBSECRET

// The key file in the state folder, moving one from the configuration tree there first.
bool fileKey(bool create, util::SecretBytes& key, const std::string& path) {
  if (path.empty()) return false;
  if (readKey(path, key)) return true;
  if (const std::string legacy = legacyKeyPath(); !legacy.empty() && readKey(legacy, key)) {
    if (!writeKey(path, key) || !readKey(path, key)) return false;
    ::unlink(legacy.c_str());
    return true;
  }
  if (!create || !freshKey(key)) return false;
  return writeKey(path, key) && readKey(path, key);
}

// The device key, made when `create` is set and none exists yet. An error names a store that is
// there but would not give or take the key.
std::expected<bool, util::Error> deviceKey(bool create, util::SecretBytes& key) {
  std::lock_guard lk(keyMu);
  if (!keyPathOverride.empty()) {
    if (readKey(keyPathOverride, key)) return true;
    if (!create || !freshKey(key)) return false;
    return writeKey(keyPathOverride, key) && readKey(keyPathOverride, key);
  }
#ifdef VELMORA_HAVE_LIBSECRET
  if (secretServiceOn) {
    switch (serviceKey(create, key)) {
      case Lookup::Found:
        lastStore = DeviceKeyStore::SecretService;
        noticeOnce("device key: kept in the Secret Service");
        return true;
      case Lookup::Missing:
        lastStore = DeviceKeyStore::SecretService;
        return false;
      case Lookup::Locked:
        lastStore = DeviceKeyStore::Locked;
        return std::unexpected(deviceKeyLocked());
      case Lookup::Unreachable:
        lastStore = DeviceKeyStore::Unreachable;
        return std::unexpected(deviceKeyUnreachable());
      case Lookup::Absent:
        break;
    }
  }
#endif
  const std::string path = stateKeyPath();
  lastStore = DeviceKeyStore::File;
  noticeOnce("device key: no Secret Service answered; kept in the 0600 file", path);
  return fileKey(create, key, path);
}

}  // namespace

std::string deviceKeyPath() {
  std::lock_guard lk(keyMu);
  if (!keyPathOverride.empty()) return keyPathOverride;
  return stateKeyPath();
}

void setDeviceKeyPath(std::string path) {
  std::lock_guard lk(keyMu);
  keyPathOverride = std::move(path);
}

void useSecretService(bool on) {
  std::lock_guard lk(keyMu);
  secretServiceOn = on;
}

const util::Error& deviceKeyLocked() {
  static const util::Error e(
      "device key: the keyring that holds it in the Secret Service is locked: unlock it (for "
      "example by signing in to the desktop) and try again");
  return e;
}

const util::Error& deviceKeyUnreachable() {
  static const util::Error e(
      "device key: the Secret Service that holds it does not answer: start the keyring service "
      "of your desktop session and try again");
  return e;
}

bool deviceKeyRefused(const util::Error& e) {
  return e.is(deviceKeyLocked()) || e.is(deviceKeyUnreachable());
}

DeviceKeyStore deviceKeyStore() {
  std::lock_guard lk(keyMu);
  return lastStore;
}

void setDeviceKeyNotice(DeviceKeyNotice notice) {
  std::lock_guard lk(keyMu);
  keyNotice = std::move(notice);
  noticeGiven = false;
}

std::expected<util::Bytes, util::Error> protectLocal(util::ByteView plain) {
  if (plain.empty()) return std::unexpected(protectFailed(-1));
  util::SecretBytes key;
  auto have = deviceKey(true, key);
  if (!have) return std::unexpected(have.error());
  if (!*have) return std::unexpected(protectFailed(-1));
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
  auto have = deviceKey(false, key);
  if (!have) return std::unexpected(have.error());
  if (!*have) return std::unexpected(notDecrypted(-1));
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
