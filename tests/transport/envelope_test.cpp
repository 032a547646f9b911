/*
 * Checks the envelope wire format from both sides: a filled envelope must survive encoding and
 * decoding, and malformed buffers must each be refused with the exact error text.
 */
#include "helpers.hpp"

namespace velmora::transport {
namespace {

// Writes only the fixed header; callers append the payload themselves, so the declared length n
// and the bytes present can disagree.
Bytes header(std::uint8_t ver, std::uint32_t n) {
  Bytes b(headerLen, 0);
  b[0] = ver;
  b[1] = KindClip;
  // Little-endian length in bytes 26 to 29: 65507 (0xFFE3) becomes e3 ff 00 00.
  for (int i = 0; i < 4; ++i) b[26 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

TEST(Envelope, RoundTripKeepsEveryField) {
  MessageEnvelope e;
  e.Kind = KindClip;
  e.TransferID = testing::id16(0xab);
  e.Seq = 0x0102030405060708ULL;
  e.Payload = testing::bytesOf("clipboard text");
  auto wire = e.Encode();
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), headerLen + e.Payload.size());
  EXPECT_EQ((*wire)[18], 0x08);  // little-endian sequence
  EXPECT_EQ((*wire)[26], e.Payload.size());
  auto back = DecodeEnvelope(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, KindClip);
  EXPECT_EQ(back->TransferID, e.TransferID);
  EXPECT_EQ(back->Seq, e.Seq);
  EXPECT_EQ(back->Payload, e.Payload);

  auto empty = DecodeEnvelope(header(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());

  MessageEnvelope big;
  // One byte too many: 30 + 65507 = 65537. After pop_back the total is exactly 65536, which must
  // still encode.
  big.Payload.resize(MaxMessageLen - headerLen + 1);
  EXPECT_FALSE(big.Encode());
  big.Payload.pop_back();
  EXPECT_TRUE(big.Encode());
}

TEST(Envelope, DecodeRefusals) {
  struct Case {
    Bytes in;
    std::string msg;
  };
  Bytes longer = header(0, 0);
  longer.push_back(1);
  Bytes past = header(0, 5);
  past.resize(past.size() + 3);
  // All 65507 declared bytes are present, so only the total size is at fault.
  Bytes huge = header(0, 65507);
  huge.resize(huge.size() + 65507);
  // Length and data agree, which leaves the version as the only fault.
  Bytes ver1 = header(1, 2);
  ver1.resize(ver1.size() + 2);
  const Case cases[] = {
      {Bytes(29), "transport: truncated header: 29 bytes, need 30"},
      {huge, "transport: message size 65537 exceeds MaxMessageLen=65536"},
      {past, "transport: payload of 5 bytes runs past the data (3)"},
      {ver1, "transport: envelope version 1 is not supported"},
      {longer, "transport: 1 extra bytes after the payload"},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnvelope(c.in);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().text(), c.msg);
  }
}

}  // namespace
}  // namespace velmora::transport
