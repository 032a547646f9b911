/*
 * Turns a vault into its byte image and back. Encoding and decoding walk the same field order, so
 * a change to one needs the matching change in the other. Both decode overloads put the image
 * behind a shared pointer and meet in decodeImage, which parses it front to back and lets the
 * record blobs point into it. Encoding checks nothing; decoding refuses at the first mismatch.
 */
#include "core/vault_file.hpp"

#include <algorithm>

namespace velmora::core {

// Smallest size of one stored record: id, revision and an empty blob's length.
static constexpr std::size_t kMinRecordLen = 32;

void encodeWrappedKey(binWriter& w, const WrappedKey& slot) {
  w.bytes(slot.Salt);
  w.fixed(slot.Nonce);
  w.bytes(slot.CT);
}

// Salt and CT are assigned only after all three reads succeed; Nonce is read in place, so a failed
// call may already have changed it.
Status decodeWrappedKey(binReader& r, WrappedKey& slot) {
  auto salt = r.bytes();
  if (!salt) return std::unexpected(salt.error());
  if (auto s = r.fixed(slot.Nonce); !s) return s;
  auto ct = r.bytes();
  if (!ct) return std::unexpected(ct.error());
  slot.Salt.assign(salt->begin(), salt->end());
  slot.CT.assign(ct->begin(), ct->end());
  return {};
}

Bytes VaultFile::encode() const {
  Bytes out;
  encodeInto(out);
  return out;
}

void VaultFile::encodeInto(Bytes& out) const {
  binWriter w;
  // Borrows the caller's buffer; clear() drops the old content but keeps the capacity, and the
  // swap at the end hands it back.
  w.buf.swap(out);
  w.buf.clear();
  // 80 is the header from version 2 on: 8 + 4 + 16 + 32 + 12 + 8. A slot adds two lengths and a
  // nonce, 28, and the count 8, so empty slots and no records give 144. Version 1 needs 32 less.
  std::size_t size = 80 + 2 * (8 + 12 + 8) + 8;
  size += Unlock.Password.Salt.size() + Unlock.Password.CT.size();
  size += Unlock.Recovery.Salt.size() + Unlock.Recovery.CT.size();
  for (const auto& it : Items) size += kMinRecordLen + it.CT.size();
  w.buf.reserve(size);

  w.fixed(Header.Magic);
  w.u32(Header.Version);
  w.fixed(Header.VaultID);
  if (Header.Version >= FormatVersionV2) w.fixed(Header.KeyID);
  w.u32(Header.Argon.M);
  w.u32(Header.Argon.T);
  w.u32(Header.Argon.P);
  w.u64(Header.Argon.SaltLen);
  encodeWrappedKey(w, Unlock.Password);
  encodeWrappedKey(w, Unlock.Recovery);
  w.u64(Items.size());
  for (const auto& it : Items) {
    w.fixed(it.ID);
    w.u64(it.Rev);
    w.bytes(it.CT);
  }
  out.swap(w.buf);
}

namespace {
Result<VaultFile> decodeImage(const std::shared_ptr<const Bytes>& image);
}  // namespace

Result<VaultFile> VaultFile::decode(ByteView data) {
  // Checked before the copy, so an oversized input costs nothing.
  if (data.size() > MaxVaultLen)
    return std::unexpected(errFormat("vault exceeds the size limit %zu", MaxVaultLen));
  return decodeImage(std::make_shared<const Bytes>(data.begin(), data.end()));
}

Result<VaultFile> VaultFile::decode(Bytes&& image) {
  return decodeImage(std::make_shared<const Bytes>(std::move(image)));
}

namespace {

Result<VaultFile> decodeImage(const std::shared_ptr<const Bytes>& image) {
  const ByteView data(*image);
  // Repeated because the overload taking an rvalue arrives here unchecked.
  if (data.size() > MaxVaultLen)
    return std::unexpected(errFormat("vault exceeds the size limit %zu", MaxVaultLen));
  // Magic plus version is 12 bytes, so the magic comparison stays in range and the unchecked read
  // of the version has its four bytes.
  if (data.size() < 12) return std::unexpected(errFormat("the data is shorter than the header"));
  if (!std::equal(magic.begin(), magic.end(), data.begin()))
    return std::unexpected(errFormat("bad magic"));

  VaultFile vf;
  binReader r(data);
  (void)r.fixedBytes(8);
  const std::uint32_t version = *r.u32();
  if (version == 0 || version > FormatVersionV3)
    return std::unexpected(errFormat("unsupported format version %u", version));
  vf.Header.Version = version;

  // Every read below fails with the reader's own Format error.
#define TRY(expr)                                                  \
  do {                                                             \
    if (auto s_ = (expr); !s_) return std::unexpected(s_.error()); \
  } while (0)
// Declares a variable, so unlike TRY it cannot be the body of an unbraced if.
#define READ(var, expr) \
  auto var = (expr);    \
  if (!var) return std::unexpected(var.error())

  TRY(r.fixed(vf.Header.VaultID));
  if (version >= FormatVersionV2) TRY(r.fixed(vf.Header.KeyID));
  READ(m, r.u32());
  READ(t, r.u32());
  READ(p, r.u32());
  READ(saltLen, r.u64());
  vf.Header.Argon = ArgonParams{*m, *t, *p, *saltLen};
  TRY(decodeWrappedKey(r, vf.Unlock.Password));
  TRY(decodeWrappedKey(r, vf.Unlock.Recovery));
  READ(count, r.u64());
  // A record takes at least 32 bytes: a count that cannot fit is refused before any allocation.
  if (*count > r.remaining() / kMinRecordLen)
    return std::unexpected(errFormat("the item count does not match the data size"));
  // Dividing above avoids the overflow that count * 32 could hit: with 100 bytes left, 3 records
  // pass and 4 are refused.
  vf.Items.resize(static_cast<std::size_t>(*count));
  for (auto& it : vf.Items) {
    TRY(r.fixed(it.ID));
    READ(rev, r.u64());
    READ(blob, r.bytes());
    it.Rev = *rev;
    // Sharing ownership of the image keeps this view valid after the function returns.
    it.CT = SealedBlob(image, *blob);
  }
  if (r.remaining() != 0) return std::unexpected(errFormat("trailing bytes after a valid blob"));
  TRY(vf.Header.Argon.validate());
#undef READ
#undef TRY
  return vf;
}

}  // namespace

}  // namespace velmora::core
