/*
 * Keeps the last-use times of records as a map in memory and as one small encrypted file.
 * openUsageStore derives the key, reads and decodes the file, and hands the entries to a
 * usageStore, which it marks broken when reading or decoding failed. From then on the map leads:
 * an accepted Touch changes it and writes the whole file again from it. Encoding and decoding
 * mirror each other layer by layer: entries to payload, payload to sealed box, box behind a plain
 * header. A change to one side needs the same change on the other.
 */
#include "desktop/session/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/derived_keys.hpp"
#include "core/session.hpp"
#include "util/atomic_file.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {
namespace {

constexpr std::uint8_t usageMagic[4] = {'T', 'Z', 'R', 'U'};
constexpr std::size_t usageHeaderLen = sizeof(usageMagic) + 1;
// Record id plus time, 24 bytes. A full index is 2 + 24 * 512 = 12290 bytes of payload, which
// leaves room under usageMaxFileBytes for the header and the box's own bytes; raising
// usageMaxEntries must keep that true.
constexpr std::size_t usageEntryLen = 16 + 8;

// Magic and version: the associated data of the sealed box.
constexpr std::array<std::uint8_t, usageHeaderLen> usageHeader() {
  return {usageMagic[0], usageMagic[1], usageMagic[2], usageMagic[3], usageFormatVer};
}

// Appends the low `n` bytes of `v`, highest first: 300 with n = 2 gives 0x01 0x2C. Higher bits are
// dropped silently, so the caller must know the value fits.
void putBE(util::Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads exactly `n` bytes without a bounds check; decodeUsagePayload checks the length before it
// calls this.
std::uint64_t getBE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

util::Error errBadHexID() {
  return util::Error("usage index: the id is not a 16-byte lower-case hex string");
}

}  // namespace

namespace detail {

std::vector<core::ID> sortUsage(const UsageEntries& entries) {
  std::vector<core::ID> ids;
  ids.reserve(entries.size());
  for (const auto& [id, _] : entries) ids.push_back(id);
  // The ids were collected in map order, which is ascending, and a stable sort leaves equal times
  // in that order. A plain sort could write the same entries in a different order from one save to
  // the next.
  std::stable_sort(ids.begin(), ids.end(), [&](const core::ID& a, const core::ID& b) {
    return entries.at(a) > entries.at(b);
  });
  return ids;
}

util::SecretBytes encodeUsagePayload(const UsageEntries& entries) {
  util::Bytes out;
  // Reserved at the final size, so the vector never reallocates and leaves a plaintext copy behind
  // in freed memory.
  out.reserve(2 + usageEntryLen * entries.size());
  putBE(out, entries.size(), 2);
  for (const auto& id : sortUsage(entries)) {
    out.insert(out.end(), id.begin(), id.end());
    putBE(out, static_cast<std::uint64_t>(entries.at(id)), 8);
  }
  return util::SecretBytes(std::move(out));
}

std::expected<UsageEntries, util::Error> decodeUsagePayload(util::ByteView payload) {
  if (payload.size() < 2) return std::unexpected(util::Error("truncated payload"));
  const auto count = static_cast<std::size_t>(getBE(payload.data(), 2));
  if (count > usageMaxEntries)
    return std::unexpected(util::Error(util::sprintf("too many entries: %zu", count)));
  // The length must match exactly, so trailing bytes are refused as well as missing ones: a count
  // of 3 needs 74 bytes. The reads in the loop rely on this check.
  if (payload.size() != 2 + usageEntryLen * count)
    return std::unexpected(util::Error("payload length does not match the entry count"));
  UsageEntries out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = payload.data() + 2 + i * usageEntryLen;
    core::ID id;
    std::copy_n(p, id.size(), id.begin());
    // A repeated id keeps the last one read.
    out[id] = static_cast<std::int64_t>(getBE(p + 16, 8));
  }
  return out;
}

}  // namespace detail

std::expected<util::Bytes, util::Error> encodeUsageFile(util::ByteView usageKey,
                                                        const UsageEntries& entries) {
  const auto header = usageHeader();
  util::SecretBytes payload = detail::encodeUsagePayload(entries);
  auto box = core::SealSession(usageKey, header, payload);
  if (!box) return std::unexpected(util::Error(box.error()));
  util::Bytes out(header.begin(), header.end());
  out.insert(out.end(), box->begin(), box->end());
  return out;
}

std::expected<UsageEntries, util::Error> decodeUsageFile(util::ByteView usageKey,
                                                         util::ByteView data) {
  if (data.size() < usageHeaderLen ||
      !std::equal(std::begin(usageMagic), std::end(usageMagic), data.begin()))
    return std::unexpected(util::Error("the file is not a usage index"));
  // Checked before decryption, so a file of another format version is reported as such and not as
  // a damaged one.
  if (data[4] != usageFormatVer)
    return std::unexpected(util::Error(util::sprintf("unsupported version %d", data[4])));
  auto payload =
      core::OpenSession(usageKey, data.first(usageHeaderLen), data.subspan(usageHeaderLen));
  if (!payload) {
    const util::Error cause = payload.error();
    return std::unexpected(util::Error::wrapText(
        "cannot decrypt (another vault or damaged file): " + cause.text(), cause));
  }
  return detail::decodeUsagePayload(*payload);  // the payload wipes itself
}

std::expected<std::optional<util::Bytes>, util::Error> readUsageFile(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal result, an empty optional, and not an error: openUsageStore
    // starts an empty, writable store from it, whereas an error gives a broken one.
    if (errno == ENOENT) return std::optional<util::Bytes>{};
    return std::unexpected(util::osError("open", path.string(), errno));
  }
  // One byte past the cap tells an oversized file without reading all of it.
  util::Bytes buf(usageMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    // read may return fewer bytes than asked for, so the loop goes on until end of file or a full
    // buffer.
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(util::osError("read", path.string(), e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > usageMaxFileBytes)
    return std::unexpected(
        util::Error(util::sprintf("the file is larger than %zu bytes", usageMaxFileBytes)));
  buf.resize(got);
  return std::optional<util::Bytes>(std::move(buf));
}

usageStore::usageStore(std::filesystem::path path, util::SecretBytes key, const util::Clock& clock,
                       UsageEntries seen, bool broken)
    : path_(std::move(path)),
      key_(std::move(key)),
      clock_(clock),
      seen_(std::move(seen)),
      broken_(broken) {}

// Runs with `mu_` held. It trims the map itself and not a copy, so evicted entries also vanish
// from Map. With 513 entries, order[512], the least recently used, is erased.
std::expected<util::Bytes, util::Error> usageStore::encodeLocked() {
  if (seen_.size() > usageMaxEntries) {
    const auto order = detail::sortUsage(seen_);
    for (std::size_t i = usageMaxEntries; i < order.size(); ++i) seen_.erase(order[i]);
  }
  return encodeUsageFile(key_, seen_);
}

std::expected<void, util::Error> usageStore::Touch(const core::ID& id, util::Time when) {
  std::lock_guard lk(mu_);
  // Tested before `broken_`, so a wiped store reports an error even if it was broken, and no file
  // is ever sealed with the cleared key.
  if (closed_) return std::unexpected(util::Error("usage index: the store is closed"));
  if (broken_) return {};
  // The new time replaces the old one even when it is earlier. If the write below fails, the entry
  // stays in the map and goes out with the next successful Touch.
  seen_[id] = when.unix();
  auto image = encodeLocked();
  if (!image) return std::unexpected(image.error());
  auto written = util::writeFileAtomic(path_, *image);
  util::wipeAndClear(*image);
  if (!written) return std::unexpected(util::Error::wrap("usage index", written.error()));
  return {};
}

std::expected<void, util::Error> usageStore::TouchHex(std::string_view id) {
  auto raw = util::hexDecode(id);
  // Encoding the bytes again and comparing rejects upper-case digits, so each record has one
  // accepted spelling, the same one Map returns.
  if (!raw || raw->size() != 16 || util::hexEncode(*raw) != id)
    return std::unexpected(errBadHexID());
  core::ID rid;
  std::copy(raw->begin(), raw->end(), rid.begin());
  return Touch(rid, clock_.now());
}

std::map<std::string, std::int64_t> usageStore::Map() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, t] : seen_) out.emplace(util::hexEncode(id), t);
  return out;
}

void usageStore::WipeAll() {
  std::lock_guard lk(mu_);
  key_.clear();
  seen_.clear();
  closed_ = true;
}

bool usageStore::broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

// The store keeps a reference to `clock`, which must outlive it.
std::expected<UsageOpen, util::Error> openUsageStore(const std::filesystem::path& vaultDir,
                                                     util::ByteView masterKey,
                                                     const core::ID& vaultID,
                                                     const util::Clock& clock) {
  auto key = core::DeriveUsageKey(masterKey, vaultID);
  if (!key) return std::unexpected(util::Error(key.error()));
  const auto path = vaultDir / usageFileName;

  UsageOpen out;
  auto data = readUsageFile(path);
  if (!data) {
    out.err = util::Error::wrap("usage index: read", data.error());
    out.store = std::make_unique<usageStore>(path, std::move(*key), clock, UsageEntries{}, true);
    return out;
  }
  if (!*data) {
    out.store = std::make_unique<usageStore>(path, std::move(*key), clock);
    return out;
  }
  // The key is only lent here; it moves into the store afterwards, on either path.
  auto entries = decodeUsageFile(*key, **data);
  if (!entries) {
    out.err = util::Error::wrap("usage index", entries.error());
    out.store = std::make_unique<usageStore>(path, std::move(*key), clock, UsageEntries{}, true);
    return out;
  }
  out.store = std::make_unique<usageStore>(path, std::move(*key), clock, std::move(*entries));
  return out;
}

}  // namespace velmora::desktop
