/*
 * Pins the byte layout of the vault file and the order in which decoding refuses bad input, then
 * checks the low-level reader and writer. Images come from sample() and encode(), and go back
 * through decode() either untouched or with single bytes or 64-bit fields overwritten. Those
 * patches use fixed offsets into the version-3 layout, so a change to the header means working
 * them out again. Error messages are compared as exact text.
 */
#include <gtest/gtest.h>

#include "common/vectors.hpp"
#include "core/vault_file.hpp"

namespace velmora::core {
namespace {

// Salt, nonce and ciphertext get neighbouring fill values, so a codec that mixed up fields or
// slots would fail the equality checks: slot(1) holds 1, 2 and 3, slot(5) holds 5, 6 and 7.
WrappedKey slot(std::uint8_t fill, std::size_t salt = 16, std::size_t ct = 48) {
  WrappedKey k;
  k.Salt.assign(salt, fill);
  k.Nonce.fill(static_cast<std::uint8_t>(fill + 1));
  k.CT.assign(ct, static_cast<std::uint8_t>(fill + 2));
  return k;
}

VaultFile sample(std::uint32_t version, std::size_t records) {
  VaultFile vf;
  vf.Header.Version = version;
  vf.Header.VaultID.fill(0xA1);
  // Version 1 does not store the key ID, so setting it there would make the decoded file differ
  // from the encoded one.
  if (version >= FormatVersionV2) vf.Header.KeyID.fill(0xB2);
  vf.Unlock.Password = slot(1);
  vf.Unlock.Recovery = slot(5);
  for (std::size_t i = 0; i < records; ++i) {
    EncryptedItem it;
    it.ID.fill(static_cast<std::uint8_t>(i));
    it.Rev = i + 1;
    it.CT = Bytes(40 + i, static_cast<std::uint8_t>(0x30 + i));
    vf.Items.push_back(it);
  }
  return vf;
}

// Writes the lowest byte first, as the format does for lengths and counts. The caller must keep at
// + 8 within the buffer, since nothing is checked here.
void putU64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(VaultFile, EmptyVaultSizes) {
  // Version 3 without records has 80 bytes before the first slot, two slots of 92 and an 8-byte
  // item count: 80 + 184 + 8 = 272. Version 1 lacks the 32-byte key ID, hence 240.
  EXPECT_EQ(sample(3, 0).encode().size(), 272u);
  EXPECT_EQ(sample(1, 0).encode().size(), 240u);
}

TEST(VaultFile, EveryVersionRoundTripsByteIdentically) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    const VaultFile vf = sample(version, 3);
    const Bytes image = vf.encode();
    auto back = VaultFile::decode(image);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, vf);
    EXPECT_EQ(back->encode(), image);
  }
}

// Decoded blobs view one image of the file: the decoder keeps its own copy of a borrowed input, so
// the caller may reuse or free it at once, and an image handed over is kept as it is. A blob
// assigned afresh owns its bytes and leaves the others as they were.
TEST(VaultFile, BlobsOutliveTheDecodedInput) {
  const Bytes want = sample(3, 4).encode();
  auto fromBorrowed = [&] {
    Bytes input = want;
    auto vf = VaultFile::decode(input);
    std::fill(input.begin(), input.end(), 0);
    return vf;
  };
  auto fromOwned = [&] { return VaultFile::decode(Bytes(want)); };
  for (auto decoded : {fromBorrowed(), fromOwned()}) {
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encode(), want);
    // Taken before the changes below, so the copy still depends on the shared image when record 1
    // is replaced and the decoded file is reset.
    VaultFile copy = *decoded;
    decoded->Items[1].CT = Bytes(7, 0xEE);
    decoded.value() = VaultFile{};  // drops the decoded file's hold on the image
    EXPECT_EQ(copy.encode(), want);
    EXPECT_EQ(copy.Items[1].CT, Bytes(41, 0x31));
  }
}

TEST(VaultFile, VersionOneHasNoKeyIdBytes) {
  Bytes v1 = sample(1, 0).encode(), v3 = sample(3, 0).encode();
  EXPECT_EQ(v3.size() - v1.size(), 32u);
  // The key ID starts at offset 28, after 8 bytes of magic, 4 of version and 16 of vault ID.
  EXPECT_EQ(v3[28], 0xB2);
  auto back = VaultFile::decode(v1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Header.KeyID, (std::array<std::uint8_t, 32>{}));
}

TEST(VaultFile, AcceptsEmptySlotsAndEmptyBlobs) {
  VaultFile vf = sample(3, 1);
  vf.Unlock.Recovery = WrappedKey{};
  vf.Items[0].CT = Bytes{};
  auto back = VaultFile::decode(vf.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, vf);
}

struct DecodeCase {
  std::string name;
  Bytes input;
  std::string msg;
};

TEST(VaultFile, DecodeRefusalsInOrder) {
  const Bytes good = sample(3, 1).encode();
  // The image is 272 + 32 + 40 = 344 bytes, the record being 32 fixed bytes and 40 of ciphertext.
  // Stepping back over the record and the 8-byte count gives 344 - 72 - 8 = 264.
  const std::size_t countAt = good.size() - (32 + 40) - 8;
  std::vector<DecodeCase> cases;

  Bytes atLimit(MaxVaultLen, 0);
  std::copy(good.begin(), good.begin() + 12, atLimit.begin());
  cases.push_back({"exactly at the size limit passes step 1", atLimit, ""});
  Bytes over(MaxVaultLen + 1, 0);
  std::copy(good.begin(), good.begin() + 12, over.begin());
  cases.push_back({"one byte over", over, "vault exceeds the size limit 67108864"});
  cases.push_back(
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), "the data is shorter than the header"});
  Bytes badMagic = good;
  badMagic[5] = '2';
  cases.push_back({"bad magic", badMagic, "bad magic"});
  Bytes v0 = good;
  v0[8] = 0;
  cases.push_back({"version 0", v0, "unsupported format version 0"});
  Bytes v4 = good;
  v4[8] = 4;
  cases.push_back({"version 4", v4, "unsupported format version 4"});
  Bytes twelve(good.begin(), good.begin() + 12);
  // Twelve bytes satisfy the header length check, so the refusal comes from the next read, the
  // vault ID.
  twelve[8] = 1;
  cases.push_back({"12 bytes, version 1", twelve, "length exceeds the available data"});
  cases.push_back({"cut inside the argon params", Bytes(good.begin(), good.begin() + 62),
                   "unexpected end of data"});
  Bytes hugeSalt = good;
  putU64(hugeSalt, 80, ~0ull);
  cases.push_back({"slot length past the end", hugeSalt, "length exceeds the available data"});
  Bytes count31(good.begin(), good.begin() + countAt + 8);
  putU64(count31, countAt, 1);
  // A record needs 32 bytes even with an empty blob, so 31 cannot hold the one announced. The next
  // case has exactly 32 zero bytes, which decode as one record with blob length 0.
  count31.resize(count31.size() + 31);
  cases.push_back(
      {"count 1 with 31 bytes left", count31, "the item count does not match the data size"});
  Bytes count32(good.begin(), good.begin() + countAt + 8);
  count32.resize(count32.size() + 32);
  cases.push_back({"count 1 with an empty blob", count32, ""});
  Bytes hugeCount = good;
  putU64(hugeCount, countAt, ~0ull);
  cases.push_back(
      {"count that cannot fit", hugeCount, "the item count does not match the data size"});
  Bytes trailing = good;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing, "trailing bytes after a valid blob"});
  Bytes salt7 = good;
  // Offset 72 is the salt length among the Argon2 parameters; the password slot's own salt length
  // follows at 80. The structure stays intact, so only the final parameter check can object.
  putU64(salt7, 72, 7);
  cases.push_back({"salt length 7 is checked last", salt7, "salt_len out of range: 7"});
  Bytes salt7trailing = salt7;
  salt7trailing.push_back(0);
  cases.push_back(
      {"trailing bytes win over parameters", salt7trailing, "trailing bytes after a valid blob"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VaultFile::decode(c.input);
    // An empty msg otherwise means success, so this case has to be caught before that test.
    if (c.name.starts_with("exactly at the size limit")) {
      // Passes the size check and fails later, on its content.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().msg, "vault exceeds the size limit 67108864");
      continue;
    }
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << r.error().msg;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{ErrCodeFormat, c.msg}));
  }
}

TEST(BinReader, PrimitivesAndTheirErrors) {
  const Bytes data = {2, 1, 0, 0, 0};
  binReader r(data);
  auto b = r.boolean();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), (Error{ErrCodeFormat, "invalid bool: 2"}));
  EXPECT_EQ(r.offset(), 0u);  // a failed read does not move on
  EXPECT_EQ(*r.u8(), 2);
  // The bytes 1, 0, 0, 0 are read lowest first and give 1, which also shows that u8 consumed just
  // the refused byte.
  EXPECT_EQ(*r.u32(), 1u);
  EXPECT_EQ(r.u8().error().msg, "unexpected end of data");
  EXPECT_EQ(r.fixedBytes(1).error().msg, "length exceeds the available data");

  binWriter w;
  w.str("hi");
  w.boolean(true);
  w.u32(0x01020304);
  binReader r2(w.buf);
  EXPECT_EQ(util::asChars(*r2.bytes()), "hi");
  EXPECT_TRUE(*r2.boolean());
  EXPECT_EQ(*r2.u32(), 0x01020304u);
  EXPECT_EQ(r2.remaining(), 0u);
}

}  // namespace
}  // namespace velmora::core
