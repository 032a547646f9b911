// The saved-device registry and its sealed file "saved_devices.dat" ("SDV1").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/derived_keys.hpp"
#include "core/session.hpp"
#include "peers/peers.hpp"
#include "util/codec.hpp"
#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

constexpr std::string_view savedMagic = "SDV1";
// Serves both as the clear header of the file and as the associated data of the sealed part, so a
// changed magic or version byte also makes decryption fail.
constexpr std::array<std::uint8_t, 5> savedAD = {'S', 'D', 'V', '1', savedFormatVer};
// Unix seconds of 0001-01-01T00:00:00Z: how an unset last use is written.
constexpr std::int64_t zeroTimeUnix = Time::kZeroUnix;

const Error& errClosed() {
  static const Error e("saved devices: the registry is closed");
  return e;
}
const Error& errTooMany() {
  static const Error e(util::sprintf("saved devices: at most %zu devices", savedMaxDevices));
  return e;
}
const Error& errNoSuchDevice() {
  static const Error e("saved devices: no such device");
  return e;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = util::detail::decodeRune(s, i);
    // A length of zero marks an invalid sequence; going on with it would also keep the loop at the
    // same position.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Encoding the decoded bytes again must give the same text. This leaves one accepted spelling per
// device, which findLocked relies on because it compares ids as plain strings.
bool validPeerID(std::string_view id) {
  if (id.size() != 32) return false;
  auto raw = util::hexDecode(id);
  return raw && util::hexEncode(*raw) == id;
}

// Cuts at a character boundary. If a three-byte character starts at the last allowed byte, the
// byte at the limit is a continuation byte, so n steps back by one and the whole character is
// dropped instead of being split.
std::string truncateName(std::string_view name) {
  if (name.size() <= savedMaxNameLen) return std::string(name);
  std::size_t n = savedMaxNameLen;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

// A cursor over the plaintext; every read past the end fails the same way.
class PayloadReader {
 public:
  explicit PayloadReader(ByteView b) : b_(b) {}
  Result<std::uint8_t> u8() {
    auto t = take(1);
    if (!t) return std::unexpected(t.error());
    return (*t)[0];
  }
  Result<std::uint16_t> u16() {
    auto t = take(2);
    if (!t) return std::unexpected(t.error());
    // The high byte comes first: 0x01 0x2C reads as 1 * 256 + 44 = 300.
    return static_cast<std::uint16_t>((*t)[0] << 8 | (*t)[1]);
  }
  Result<std::int64_t> i64() {
    auto t = take(8);
    if (!t) return std::unexpected(t.error());
    std::uint64_t v = 0;
    for (auto c : *t) v = v << 8 | c;
    return static_cast<std::int64_t>(v);
  }
  // Returns a view into the plaintext, not a copy, so it must not outlive that buffer. The
  // subtraction can't wrap because off_ moves on only after this check and so stays within the
  // size.
  Result<ByteView> take(std::size_t n) {
    if (b_.size() - off_ < n) return std::unexpected(Error("truncated registry payload"));
    auto v = b_.subspan(off_, n);
    off_ += n;
    return v;
  }
  [[nodiscard]] bool done() const { return off_ == b_.size(); }

 private:
  ByteView b_;
  std::size_t off_ = 0;
};

void putU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Writes the most significant byte first, as i64 reads it. The cast to unsigned makes a negative
// time, such as the marker for an unset last use, shift as a plain bit pattern.
void putI64(Bytes& b, std::int64_t v) {
  for (int i = 7; i >= 0; --i)
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

SavedDeviceView viewOf(const SavedRecord& r) {
  return SavedDeviceView{r.peerID,       r.name,     r.pairedAt,    r.lastUsed,
                         r.trustExpires, r.verified, r.grantExpires};
}

// The end is exclusive: at the exact moment of expiry the trust has already lapsed. The same holds
// for grantLive, where a missing grant counts as lapsed.
bool trustLive(const SavedRecord& r, Time now) {
  return now < r.trustExpires;
}
bool grantLive(const SavedRecord& r, Time now) {
  return r.grantExpires && now < *r.grantExpires;
}

// RecordUse and SetGrant change a copy made here. A field added to SavedRecord has to be copied
// here too, or both would silently lose it.
std::shared_ptr<SavedRecord> copyRecord(const SavedRecord& r) {
  auto c = std::make_shared<SavedRecord>();
  c->peerID = r.peerID;
  c->name = r.name;
  c->secret = SecretBytes::copyOf(r.secret.view());
  c->pairedAt = r.pairedAt;
  c->lastUsed = r.lastUsed;
  c->trustExpires = r.trustExpires;
  c->verified = r.verified;
  c->grantExpires = r.grantExpires;
  return c;
}

}  // namespace

// Reads a count and then that many entries, the mirror image of encodeLocked; a change of layout
// must be made in both. One bad entry rejects the whole payload, so the caller gets either the
// full list or an error.
Result<std::vector<std::shared_ptr<SavedRecord>>> ParseSavedPayload(ByteView b) {
  PayloadReader r(b);
  std::vector<std::shared_ptr<SavedRecord>> out;  // secrets wipe themselves on a failure
  auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  if (*count > savedMaxDevices)
    return std::unexpected(Error(util::sprintf("too many entries: %d", int{*count})));
  for (int i = 0; i < *count; ++i) {
    auto e = std::make_shared<SavedRecord>();
    auto idLen = r.u8();
    if (!idLen) return std::unexpected(idLen.error());
    auto id = r.take(*idLen);
    if (!id) return std::unexpected(id.error());
    auto nameLen = r.u16();
    if (!nameLen) return std::unexpected(nameLen.error());
    if (*nameLen > savedMaxNameLen) return std::unexpected(Error("registry name is too long"));
    auto name = r.take(*nameLen);
    if (!name) return std::unexpected(name.error());
    auto secLen = r.u8();
    if (!secLen) return std::unexpected(secLen.error());
    auto sec = r.take(*secLen);
    if (!sec) return std::unexpected(sec.error());
    e->secret = SecretBytes::copyOf(*sec);
    auto paired = r.i64();
    // The fixed fields are read as a chain in which the first failure is passed along to grant.
    // Checking grant alone therefore covers all five, and they may be dereferenced after it.
    auto used = paired ? r.i64() : paired;
    auto trust = used ? r.i64() : used;
    auto verified = trust ? r.u8() : Result<std::uint8_t>(std::unexpected(trust.error()));
    auto grant = verified ? r.i64() : Result<std::int64_t>(std::unexpected(verified.error()));
    if (!grant) return std::unexpected(grant.error());
    if (*idLen != 32) return std::unexpected(Error("entry device id is not 32 hex characters"));
    if (*secLen < savedMinSecret)
      return std::unexpected(Error("entry secret is shorter than the entropy floor"));
    e->peerID = std::string(util::asChars(*id));
    e->name = std::string(util::asChars(*name));
    e->pairedAt = Time::fromUnix(*paired);
    if (*used != zeroTimeUnix) e->lastUsed = Time::fromUnix(*used);
    e->trustExpires = Time::fromUnix(*trust);
    // Any value other than 1 counts as not verified.
    e->verified = *verified == 1;
    // Zero stands for no grant, matching what encodeLocked writes when grantExpires is unset.
    if (*grant != 0) e->grantExpires = Time::fromUnix(*grant);
    out.push_back(std::move(e));
  }
  // Leftover bytes mean that the count and the content disagree, which is treated as damage.
  if (!r.done()) return std::unexpected(Error("trailing bytes in the registry"));
  return out;
}

SavedRegistry::SavedRegistry(std::string path, SecretBytes key,
                             std::shared_ptr<const util::Clock> clock)
    : path_(std::move(path)), key_(std::move(key)), clock_(std::move(clock)) {}

SavedRegistry::~SavedRegistry() = default;

// Without an injected clock the system clock is used.
Time SavedRegistry::now() const {
  return clock_ ? clock_->now() : util::SystemClock::instance().now();
}

// Derives the file key, wipes the master key copy and loads the file. The registry is null just
// when the derivation fails; after a read or decode error it is returned together with the error
// and marked broken, so that later changes can't overwrite a file that might still be recovered.
SavedRegistry::Opened SavedRegistry::Open(const std::string& vaultDir, SecretBytes masterKey,
                                          const ID16& vaultID,
                                          std::shared_ptr<const util::Clock> clock) {
  auto key = core::DeriveTrustRegistryKey(masterKey.view(), vaultID);
  masterKey.clear();
  if (!key) return {nullptr, key.error()};
  auto reg = std::make_shared<SavedRegistry>(
      (std::filesystem::path(vaultDir) / "saved_devices.dat").string(), std::move(*key),
      std::move(clock));
  const int fd = ::open(reg->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist yet is an empty registry and not an error; the first successful
    // change creates it.
    if (errno == ENOENT) return {reg, std::nullopt};
    reg->broken_ = true;
    return {reg, Error::wrap("saved devices: read", util::osError("open", reg->path_, errno))};
  }
  Bytes data;
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      reg->broken_ = true;
      return {reg, Error::wrap("saved devices: read", util::osError("read", reg->path_, e))};
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  if (auto d = reg->decode(data); !d) {
    reg->broken_ = true;
    return {reg, Error::wrap("saved devices", d.error())};
  }
  return {reg, std::nullopt};
}

// Checks the five header bytes, opens the sealed rest and parses it. devices_ is replaced at the
// very end, so a failure leaves it as it was. It takes no lock, since Open calls it before the
// registry is handed out.
Status SavedRegistry::decode(ByteView file) {
  if (file.size() < 5 || util::asChars(file.first(4)) != savedMagic)
    return std::unexpected(Error("the file is not a saved-devices registry"));
  if (file[4] != savedFormatVer)
    return std::unexpected(Error(util::sprintf("unsupported registry version %d", int{file[4]})));
  auto plain = core::OpenSession(key_.view(), savedAD, file.subspan(5));
  if (!plain)
    return std::unexpected(
        Error::wrap("cannot decrypt (another vault or damaged file)", plain.error()));
  auto list = ParseSavedPayload(plain->view());
  if (!list) return std::unexpected(list.error());
  devices_ = std::move(*list);
  return {};
}

// Takes mu_ itself; code that already holds the lock has to call encodeLocked.
Result<Bytes> SavedRegistry::Encode(const List_& list) const {
  std::lock_guard l(mu_);
  return encodeLocked(list);
}

Result<Bytes> SavedRegistry::encodeLocked(const List_& list) const {
  if (list.size() > savedMaxDevices) return std::unexpected(errTooMany());
  if (std::all_of(key_.view().begin(), key_.view().end(), [](auto c) { return c == 0; }))
    return std::unexpected(Error("saved devices: refusing to encrypt with an empty key"));
  std::size_t size = 2;
  for (const auto& d : list) {
    // Both lengths are stored in a single byte, so a larger value would be cut off and shift
    // everything after it.
    if (d->peerID.size() > 255 || d->secret.size() > 255)
      return std::unexpected(Error("saved devices: an entry field is too long"));
    // The 37 fixed bytes are 1 + 2 + 1 for the three lengths, four times of 8 and 1 for the
    // verified flag. With a 32-byte id, a 10-byte name and a 32-byte secret, an entry takes 111
    // bytes, and a list holding just that entry 113 with its count.
    size += 37 + d->peerID.size() + std::min(d->name.size(), savedMaxNameLen) + d->secret.size();
  }
  SecretBytes plain;
  Bytes b;
  // Reserving the exact size keeps the vector from reallocating, which would leave copies of the
  // secrets in freed memory.
  b.reserve(size);
  putU16(b, static_cast<std::uint16_t>(list.size()));
  for (const auto& d : list) {
    b.push_back(static_cast<std::uint8_t>(d->peerID.size()));
    b.insert(b.end(), d->peerID.begin(), d->peerID.end());
    const std::size_t nameLen = std::min(d->name.size(), savedMaxNameLen);
    putU16(b, static_cast<std::uint16_t>(nameLen));
    b.insert(b.end(), d->name.begin(), d->name.begin() + static_cast<std::ptrdiff_t>(nameLen));
    b.push_back(static_cast<std::uint8_t>(d->secret.size()));
    b.insert(b.end(), d->secret.view().begin(), d->secret.view().end());
    putI64(b, d->pairedAt.unix());
    putI64(b, d->lastUsed ? d->lastUsed->unix() : zeroTimeUnix);
    putI64(b, d->trustExpires.unix());
    b.push_back(d->verified ? 1 : 0);
    putI64(b, d->grantExpires ? d->grantExpires->unix() : 0);
  }
  // From here the plaintext belongs to a SecretBytes, which wipes it when the function ends.
  plain = SecretBytes(std::move(b));
  auto box = core::SealSession(key_.view(), savedAD, plain.view());
  if (!box) return std::unexpected(box.error());
  Bytes out(savedAD.begin(), savedAD.end());
  out.insert(out.end(), box->begin(), box->end());
  return out;
}

// Replaces the file as a whole: the list is written to a temporary file, synced and renamed over
// the old one. Readers see either the old or the new content, and a failure before the rename
// leaves the old file in place. The caller holds mu_.
Status SavedRegistry::writeSnapshotLocked(const List_& list) {
  if (closed_) return std::unexpected(errClosed());
  if (broken_)
    return std::unexpected(
        Error("saved devices: the registry file could not be read; refusing to overwrite it"));
  auto enc = encodeLocked(list);
  if (!enc) return std::unexpected(enc.error());
  SecretBytes bytes(std::move(*enc));
  const auto dir = std::filesystem::path(path_).parent_path();
  // Placed in the registry's own folder because rename can't cross file systems.
  std::string tmp = (dir / "saved-devices-XXXXXX.tmp").string();
  // The 4 is the length of the ".tmp" suffix that mkstemps must leave alone; it fills in the X
  // characters and writes the final name back into tmp.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return std::unexpected(util::osError("open", tmp, errno));
  // Removes the temporary file on any failure. After a successful rename its name no longer
  // exists, and the unlink has nothing to do.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  auto fail = [&](const char* op) -> Status {
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::osError(op, tmp, e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(util::osError("close", tmp, errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return std::unexpected(util::osError("rename", tmp, errno));
  return {};
}

std::shared_ptr<SavedRecord> SavedRegistry::findLocked(const std::string& id) const {
  for (const auto& d : devices_)
    if (d->peerID == id) return d;
  return nullptr;
}

Result<std::vector<SavedDeviceView>> SavedRegistry::ListChecked() const {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  std::vector<SavedDeviceView> out;
  for (const auto& d : devices_) out.push_back(viewOf(*d));
  return out;
}

// Turns the error of a closed registry into an empty list; callers that must tell the two apart
// use ListChecked.
std::vector<SavedDeviceView> SavedRegistry::List() const {
  auto l = ListChecked();
  return l ? std::move(*l) : std::vector<SavedDeviceView>{};
}

bool SavedRegistry::Broken() const {
  std::lock_guard l(mu_);
  return broken_;
}

bool SavedRegistry::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// An unknown device and one with lapsed trust both give an empty optional; the error is reserved
// for a closed registry. The secret is copied, so the caller's bytes survive a later Remove or
// WipeAll.
Result<std::optional<SecretBytes>> SavedRegistry::SecretForChecked(const std::string& id) const {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  auto d = findLocked(id);
  if (!d || !trustLive(*d, now())) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>(SecretBytes::copyOf(d->secret.view()));
}

std::optional<SecretBytes> SavedRegistry::SecretFor(const std::string& id) const {
  auto s = SecretForChecked(id);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Result<std::vector<SavedCandidate>> SavedRegistry::CandidatesChecked() const {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  // One reading of the clock serves the whole list, so all devices are judged at the same moment.
  const Time t = now();
  std::vector<SavedCandidate> out;
  for (const auto& d : devices_)
    if (trustLive(*d, t)) out.push_back({d->peerID, SecretBytes::copyOf(d->secret.view())});
  return out;
}

SavedDecision SavedRegistry::DecisionFor(const std::string& id) const {
  std::lock_guard l(mu_);
  if (closed_) return {};
  auto d = findLocked(id);
  if (!d) return {};
  const Time t = now();
  // A device with lapsed trust still exists, so decideAccept asks the user instead of refusing.
  // Accepting without a question takes verification, live trust and a live grant together.
  return {true, d->verified && trustLive(*d, t) && grantLive(*d, t)};
}

bool SavedRegistry::TrustLive(const std::string& id) const {
  std::lock_guard l(mu_);
  if (closed_) return false;
  auto d = findLocked(id);
  return d && trustLive(*d, now());
}

bool SavedRegistry::GrantLive(const std::string& id) const {
  std::lock_guard l(mu_);
  if (closed_) return false;
  auto d = findLocked(id);
  return d && grantLive(*d, now());
}

bool SavedRegistry::GrantNeedsPrompt(const std::string& id) const {
  std::lock_guard l(mu_);
  if (closed_) return false;
  auto d = findLocked(id);
  const Time t = now();
  // True from grantPromptBefore ahead of the expiry up to the expiry itself. A grant that has run
  // out no longer prompts.
  return d && grantLive(*d, t) && d->grantExpires->sub(t) <= grantPromptBefore;
}

Status SavedRegistry::Add(SavedDevice d) {
  std::lock_guard l(mu_);
  return addLocked(std::move(d), false);
}

Status SavedRegistry::AddPaired(SavedDevice d) {
  std::lock_guard l(mu_);
  return addLocked(std::move(d), true);
}

// Validates everything before the first change, then writes the extended list and adopts it in
// memory last. The caller holds mu_.
Status SavedRegistry::addLocked(SavedDevice d, bool grant) {
  // Set up before the first check, so the incoming secret is wiped on every return, including the
  // refusals.
  struct WipeIn {
    Bytes& b;
    ~WipeIn() { util::wipeAndClear(b); }
  } wipeIn{d.Secret};
  if (closed_) return std::unexpected(errClosed());
  if (broken_) return std::unexpected(Error("saved devices: the registry file could not be read"));
  if (!validPeerID(d.PeerID))
    return std::unexpected(
        Error("saved devices: the device id must be 32 lower-case hex characters"));
  if (d.Secret.size() < savedMinSecret)
    return std::unexpected(Error(
        util::sprintf("saved devices: the secret must be at least %zu bytes", savedMinSecret)));
  if (d.Secret.size() > savedMaxSecret)
    return std::unexpected(Error("saved devices: the secret must be at most 255 bytes"));
  if (!validUTF8(d.Name))
    return std::unexpected(Error("saved devices: the name is not valid UTF-8"));
  if (findLocked(d.PeerID))
    return std::unexpected(Error("saved devices: this device is already saved"));
  if (devices_.size() >= savedMaxDevices) return std::unexpected(errTooMany());
  auto rec = std::make_shared<SavedRecord>();
  rec->peerID = d.PeerID;
  rec->name = truncateName(d.Name);
  rec->secret = SecretBytes::copyOf(d.Secret);
  rec->pairedAt = d.PairedAt ? *d.PairedAt : now();
  rec->lastUsed = d.LastUsed;
  rec->trustExpires = d.TrustExpires ? *d.TrustExpires : now().add(trustTTL);
  rec->verified = d.Verified;
  // A fresh pairing starts a full grant period and ignores the grant passed in; a plain Add keeps
  // whatever the caller supplied.
  rec->grantExpires = grant ? std::optional<Time>(now().add(grantTTL)) : d.GrantExpires;
  // This copies pointers, not records, so the old and new lists share their entries. That is
  // cheap, but a shared record must not be modified before the write has succeeded.
  List_ next = devices_;
  next.push_back(rec);
  if (auto w = writeSnapshotLocked(next); !w) return w;  // rec's secret wipes itself
  devices_ = std::move(next);
  return {};
}

Status SavedRegistry::Remove(const std::string& id) {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  auto d = findLocked(id);
  if (!d) return std::unexpected(errNoSuchDevice());
  List_ next;
  for (const auto& x : devices_)
    if (x != d) next.push_back(x);
  if (auto w = writeSnapshotLocked(next); !w) return w;
  devices_ = std::move(next);
  // Wiped after the new list is on disk. If the write fails, the device stays in the list with its
  // secret intact.
  d->secret.clear();
  return {};
}

// Sets the last use and restarts the trust period from now; the grant is not extended. A device
// that is no longer listed counts as success, unlike in Remove and SetGrant, since it may be
// removed while a transfer is still running.
Status SavedRegistry::RecordUse(const std::string& id) {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  auto d = findLocked(id);
  if (!d) return {};
  // The change goes into a copy because devices_ still points to the old record; a failed write
  // then leaves memory and file in agreement.
  auto c = copyRecord(*d);
  const Time t = now();
  c->lastUsed = t;
  c->trustExpires = t.add(trustTTL);
  List_ next = devices_;
  std::replace(next.begin(), next.end(), d, c);
  if (auto w = writeSnapshotLocked(next); !w) return w;
  devices_ = std::move(next);
  return {};
}

Status SavedRegistry::SetGrant(const std::string& id, bool on) {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(errClosed());
  auto d = findLocked(id);
  if (!d) return std::unexpected(errNoSuchDevice());
  auto c = copyRecord(*d);
  // Switching on starts a full period from now and does not add to what was left. Switching off
  // clears the field, which is stored as zero.
  c->grantExpires = on ? std::optional<Time>(now().add(grantTTL)) : std::nullopt;
  List_ next = devices_;
  std::replace(next.begin(), next.end(), d, c);
  if (auto w = writeSnapshotLocked(next); !w) return w;
  devices_ = std::move(next);
  return {};
}

// Clears the secrets, the list and the key in memory and leaves the file untouched. closed_ is
// final for this object: later changes fail with an error, and using the registry again takes a
// new Open.
void SavedRegistry::WipeAll() {
  std::lock_guard l(mu_);
  for (auto& d : devices_) d->secret.clear();
  devices_.clear();
  util::wipe(key_.span());
  closed_ = true;
}

}  // namespace velmora::peers
