/*
 * Lets a confirmed biometric prompt stand in for the password by keeping the master key in a
 * protected file. Enabling runs `storeKey`, which builds a record, protects it and writes it.
 * Unlocking needs three calls in order: `Auth` runs the prompt on its own thread and leaves a
 * nonce in both `store_` and `gate_`, `openStoredKey` spends that nonce to open the file, and
 * `installKey` tries the key on the vault. `reconcile` and `clearStoredKey` remove a file that no
 * longer fits. The gate, the nonce store and the thread list each have a separate mutex, and no
 * prompt or file access runs under the first two.
 */
#include "desktop/session/biometric.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/derived_keys.hpp"
#include "desktop/session/errorlog.hpp"
#include "util/atomic_file.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view keyCheckLabel = "velmora|bio-key-check";
constexpr std::size_t vaultIDLen = 16;
// With the lengths 16, 32 and 32 the id occupies bytes 0 to 15, the key 16 to 47 and the check 48
// to 79. The helpers below all cut the record at these offsets, so a change of layout has to reach
// each of them, and files already written would then fail `recordValid`.
constexpr std::size_t recordLen = vaultIDLen + core::KeyLen + core::SyncMACLen;
// Far above any protected 80-byte record; a bigger file is not ours.
constexpr std::size_t maxKeyFileBytes = 4096;

// The label goes in front of the id so that this MAC cannot coincide with one made under the same
// key for another purpose.
std::array<std::uint8_t, core::SyncMACLen> keyCheck(util::ByteView masterKey,
                                                    const core::ID& vaultID) {
  util::Bytes msg(keyCheckLabel.begin(), keyCheckLabel.end());
  msg.insert(msg.end(), vaultID.begin(), vaultID.end());
  return core::hmacSHA256(masterKey, msg);
}

// `masterKey` must be exactly `core::KeyLen` bytes: the copy runs over its whole length, while the
// check goes to a fixed offset behind it.
util::SecretBytes makeRecord(util::ByteView masterKey, const core::ID& vaultID) {
  util::SecretBytes rec(recordLen);
  std::copy(vaultID.begin(), vaultID.end(), rec.data());
  std::copy(masterKey.begin(), masterKey.end(), rec.data() + vaultIDLen);
  const auto check = keyCheck(masterKey, vaultID);
  std::copy(check.begin(), check.end(), rec.data() + vaultIDLen + core::KeyLen);
  return rec;
}

// A record of the right shape whose check matches its own key and vault id.
bool recordValid(util::ByteView rec) {
  // Comes first because the `subspan` calls below need the full length.
  if (rec.size() != recordLen) return false;
  core::ID id;
  std::copy_n(rec.begin(), vaultIDLen, id.begin());
  // Computed with the key inside the record, so a match proves only that the record is intact.
  // Whether it belongs to a given vault is for `installKey` and `reconcile` to decide by comparing
  // the id.
  const auto check = keyCheck(rec.subspan(vaultIDLen, core::KeyLen), id);
  return util::constantTimeEqual(check, rec.subspan(vaultIDLen + core::KeyLen));
}

core::ID recordVaultID(util::ByteView rec) {
  core::ID id;
  std::copy_n(rec.begin(), vaultIDLen, id.begin());
  return id;
}

// Returns a view into `rec`, so the record must outlive it. Like `recordVaultID` it does not check
// the length; callers run `recordValid` first.
util::ByteView recordKey(util::ByteView rec) {
  return rec.subspan(vaultIDLen, core::KeyLen);
}

// The key file's bytes; nothing when it cannot be read or is implausibly large.
std::optional<util::Bytes> readKeyFile(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The one extra byte reveals an oversized file without reading all of it: a file of 5000 bytes
  // comes back as 4097, which callers reject by comparing with `maxKeyFileBytes`.
  util::Bytes buf(maxKeyFileBytes + 1);
  std::size_t got = 0;
  bool ok = true;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    // End of file. An empty file therefore yields an empty buffer rather than nothing, and callers
    // test for that separately.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  buf.resize(got);
  return buf;
}

}  // namespace

// A shared instance, because `openStoredKey` compares against it to tell a refused nonce from a
// blob that would not open.
const util::Error& errBioNotVerified() {
  static const util::Error e(
      "biometric confirmation required: press \u201cUnlock with biometrics\u201d and confirm the "
      "sign-in");
  return e;
}

std::optional<util::Error> bioAvailabilityError(int value) {
  switch (value) {
    case 0:
      return std::nullopt;
    case 1:
      return util::Error("no scanner found");
    case 2:
      return util::Error("Windows Hello is not set up");
    case 3:
      return util::Error("biometrics is disabled by policy");
    case 4:
      return util::Error("the scanner is busy");
    default:
      return util::Error(util::sprintf("Windows Hello unavailable (%d)", value));
  }
}

std::string bioVerifyErrorText(int result) {
  switch (result) {
    case 0:
      return "";
    case 1:
    case 2:
    case 3:
    case 4:
      // Verification results 1 to 4 mean the same as the availability values. Each of them yields
      // an error there, so the dereference has a value.
      return bioAvailabilityError(result)->text();
    case 5:
      return "attempts exhausted";
    case 6:
      return "cancelled";
    case -10:
      return "the prompt was not answered";
    case -11:
      return "the prompt timed out and was closed";
    default:
      return util::sprintf("biometric error (%d)", result);
  }
}

util::Json bioEventPayload(int result) {
  if (result == 0) return util::Json{{"ok", true}};
  return util::Json{{"ok", false}, {"error", bioVerifyErrorText(result)}};
}

// --- the gate ----------------------------------------------------------------------------------

void bioGate::arm(util::ByteView nonce, util::Duration ttl, util::Time now) {
  std::lock_guard lk(mu_);
  nonce_.clear();
  until_ = util::Time();
  if (nonce.empty()) return;
  nonce_ = util::SecretBytes::copyOf(nonce);
  until_ = now.add(ttl);
}

std::optional<util::SecretBytes> bioGate::take(util::Time now) {
  std::lock_guard lk(mu_);
  // The expiry itself is already too late: armed at second 100 for 60 seconds, a nonce can be
  // taken at 159 but not at 160. The store is one step more lenient and still accepts its nonce at
  // the exact deadline.
  if (nonce_.empty() || !(now < until_)) {
    nonce_.clear();
    until_ = util::Time();
    return std::nullopt;
  }
  util::SecretBytes out = std::move(nonce_);
  until_ = util::Time();
  return out;
}

void bioGate::reset() {
  std::lock_guard lk(mu_);
  nonce_.clear();
  until_ = util::Time();
}

// --- Biometric ---------------------------------------------------------------------------------

Biometric::Biometric(Deps deps) : deps_(std::move(deps)) {
  // Filled in once here so that `runPrompt` can call the source without testing it.
  if (!deps_.random)
    deps_.random = [](std::size_t n) -> std::expected<util::Bytes, util::Error> {
      auto b = core::randomBytes(n);
      if (!b) return std::unexpected(util::Error(b.error()));
      return std::move(*b);
    };
}

Biometric::~Biometric() {
  // A prompt nobody can answer any more must not hold up the way out.
  if (pending_.load() > 0) Cancel();
  // Prompt threads reach `deps_`, `gate_` and `store_` through `this`, so they are joined while
  // those members still exist.
  waitPrompts();
}

std::filesystem::path Biometric::keyPath() const {
  return deps_.vaultDir / bioKeyFileName;
}

bool Biometric::Enabled() const {
  std::error_code ec;
  // The `error_code` overload reports a failed lookup as false instead of throwing. Only presence
  // is tested; a damaged file still counts as enabled until an unlock or `reconcile` removes it.
  return std::filesystem::exists(keyPath(), ec);
}

bool Biometric::Available() const {
  return deps_.verifier->checkAvailable() == platform::bioAvailable;
}

std::expected<void, util::Error> Biometric::checkAvailability() const {
  if (auto e = bioAvailabilityError(deps_.verifier->checkAvailable())) return std::unexpected(*e);
  return {};
}

// Nothing is written until the key has been read and protected, so a failure in either step leaves
// an earlier key file as it was.
std::expected<void, util::Error> Biometric::storeKey(const core::Vault* vault) {
  if (vault == nullptr) return std::unexpected(util::Error(std::string(bioNoVaultText)));
  auto key = vault->MasterKey();
  if (!key) return std::unexpected(util::Error(key.error()));
  util::SecretBytes rec = makeRecord(*key, vault->VaultID());
  auto blob = deps_.protect(rec);
  if (!blob) return std::unexpected(blob.error());
  // Replaced atomically: a torn write would leave a file that reads as corrupted.
  return util::writeFileAtomic(keyPath(), *blob);
}

std::expected<void, util::Error> Biometric::Disable() {
  return clearStoredKey();
}

std::expected<void, util::Error> Biometric::clearStoredKey() {
  // Disarmed before the delete, so that even when `unlink` fails `openStoredKey` has no nonce to
  // take and a new prompt is needed.
  gate_.reset();
  const auto p = keyPath();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(util::osError("remove", p.string(), errno));
  return {};
}

void Biometric::Auth(std::string reason, std::optional<void*> authWindow) {
  if (!authWindow) return;  // no sign-in window: nothing to prompt over, nobody to tell
  std::lock_guard lk(threadsMu_);
  // With no prompt open, earlier threads have done their work; reap them so they do not pile up.
  if (pending_.load() == 0) {
    // A thread lowers `pending_` as its last act, so these joins return almost at once although
    // `threadsMu_` is held.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Raised before the thread exists, so `promptPending()` is already true when `Auth` returns.
  ++pending_;
  threads_.emplace_back([this, reason = std::move(reason), window = *authWindow] {
    runPrompt(reason, window);
    --pending_;
  });
}

// Swaps the list out and joins without the mutex, so a long prompt does not block `Auth` on
// another thread. It must not be called from a prompt thread, for instance inside the `emitToAuth`
// hook, because a thread cannot join itself.
void Biometric::waitPrompts() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// The event goes out last. The front end may answer it with an unlock straight away, and by then
// the nonce must be in both places and the window must take input again.
void Biometric::runPrompt(const std::string& reason, void* authWindow) {
  const int result = deps_.verifier->requestVerify(authWindow, reason);
  if (result == 0) {
    auto nonce = deps_.random(bioNonceLen);
    if (nonce && nonce->size() == bioNonceLen) {
      storeNonce(*nonce);
      util::wipe(*nonce);
    } else {
      // Still reported as verified; the unlock that follows finds no nonce and asks again.
      clearNonce();
    }
    // Read back from the store instead of reusing the local copy, so the gate is armed only with a
    // nonce the store really holds.
    if (auto held = readVerifyNonce()) gate_.arm(*held, bioNonceTTL, deps_.clock->now());
  }
  if (deps_.ensureAuthWindowEnabled && deps_.ensureAuthWindowEnabled())
    LogEvent("biometric", bioWindowLeftDisabledText);
  emitBio(result);
}

void Biometric::emitBio(int result) {
  if (deps_.emitToAuth) deps_.emitToAuth(bioEventName, bioEventPayload(result));
}

void Biometric::storeNonce(util::ByteView nonce) {
  std::lock_guard lk(store_.mu);
  store_.nonce = util::SecretBytes::copyOf(nonce);
  store_.deadline = deps_.clock->now().add(bioNonceTTL);
}

void Biometric::clearNonce() {
  std::lock_guard lk(store_.mu);
  store_.nonce.clear();
  store_.deadline = util::Time();
}

std::optional<util::SecretBytes> Biometric::readVerifyNonce() {
  std::lock_guard lk(store_.mu);
  if (store_.nonce.size() != bioNonceLen || store_.deadline < deps_.clock->now())
    return std::nullopt;
  return store_.nonce.clone();
}

std::expected<util::SecretBytes, util::Error> Biometric::unprotectWithNonce(util::ByteView blob,
                                                                            util::ByteView nonce) {
  // A nonce of the wrong length is turned away before the store is touched.
  if (nonce.size() != bioNonceLen) return std::unexpected(errBioNotVerified());
  {
    std::lock_guard lk(store_.mu);
    const bool match = store_.nonce.size() == bioNonceLen &&
                       !(store_.deadline < deps_.clock->now()) &&
                       util::constantTimeEqual(store_.nonce, nonce);
    // Consumed by any presentation, match or not.
    store_.nonce.clear();
    store_.deadline = util::Time();
    // Leaving this block releases the store's lock, so `unprotect` runs without it.
    if (!match) return std::unexpected(errBioNotVerified());
  }
  return deps_.unprotect(blob);
}

// Takes the gate's nonce before looking at the file, so a missing key file costs the confirmation
// too. The caller can tell three outcomes apart: not verified, not set up and corrupted.
std::expected<util::SecretBytes, util::Error> Biometric::openStoredKey() {
  auto nonce = gate_.take(deps_.clock->now());
  if (!nonce) return std::unexpected(errBioNotVerified());
  auto blob = readKeyFile(keyPath());
  if (!blob) return std::unexpected(util::Error(std::string(bioNotSetUpText)));
  const util::Error corrupted{std::string(bioCorruptedText)};
  if (blob->empty() || blob->size() > maxKeyFileBytes) {
    // The nonce is spent all the same: one prompt, one attempt.
    clearNonce();
    return std::unexpected(corrupted);
  }
  auto rec = unprotectWithNonce(*blob, *nonce);
  if (!rec) {
    if (rec.error().is(errBioNotVerified())) return std::unexpected(rec.error());
    // The reason given by `unprotect` is replaced with the fixed text, which the front end can
    // translate.
    return std::unexpected(corrupted);
  }
  if (!recordValid(*rec)) return std::unexpected(corrupted);
  return std::move(*rec);
}

std::expected<void, util::Error> Biometric::installKey(core::Vault* vault,
                                                       util::SecretBytes stored) {
  if (vault == nullptr) return std::unexpected(util::Error(std::string(bioNoVaultText)));
  // The order matters: the id is compared before `UnlockWithKey`, so a key from another vault is
  // never tried on this one.
  bool ok = recordValid(stored) && recordVaultID(stored) == vault->VaultID() &&
            vault->UnlockWithKey(recordKey(stored)).has_value();
  if (ok) {
    // Only a record that opens proves the key; with none, the vault id and check stand in.
    const auto items = vault->ListItems();
    if (!items.empty()) ok = vault->GetItem(items.front().ID).has_value();
  }
  if (ok) return {};
  // `UnlockWithKey` may have succeeded before the item failed to open, so the vault is locked
  // again. A failed delete is ignored because the caller gets the stale error either way.
  vault->Lock();
  (void)clearStoredKey();
  return std::unexpected(util::Error(std::string(bioStaleText)));
}

// Opens the blob without a nonce: the caller already has the master key, and nothing read here
// leaves the function. An unreadable, empty or oversized file counts as a mismatch and is deleted,
// whereas an empty `masterKey` leaves everything untouched.
void Biometric::reconcile(util::ByteView masterKey, const core::ID& vaultID) {
  if (masterKey.empty() || !Enabled()) return;
  bool same = false;
  if (auto blob = readKeyFile(keyPath());
      blob && !blob->empty() && blob->size() <= maxKeyFileBytes) {
    if (auto rec = deps_.unprotect(*blob)) {
      same = recordValid(*rec) && recordVaultID(*rec) == vaultID &&
             util::constantTimeEqual(recordKey(*rec), masterKey);
    }
  }
  if (!same) (void)clearStoredKey();
}

}  // namespace velmora::desktop
