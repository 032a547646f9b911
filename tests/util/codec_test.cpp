/*
 * Checks the hex, Base64 and Base32 codecs against published vectors, round trips and exact error
 * texts. Errors give the byte position or the character at fault, and the tables fix which
 * position is reported when input is cut short, badly padded or outside the alphabet. The Base64
 * and Base32 tests run padded and raw variants side by side, because they differ in what they
 * accept as well as in what they write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/codec.hpp"

namespace velmora::util {
namespace {

// Copies decoded bytes into a string, so they can be compared with the expected text.
std::string str(const Bytes& b) {
  return std::string(asChars(b));
}

// Output is lower case; input may mix both cases.
TEST(Hex, RoundTripAndEitherCase) {
  const Bytes b = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(hexEncode(b), "00ff10ab");
  auto d = hexDecode("00FF10aB");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, b);
  EXPECT_EQ(hexDecode("")->size(), 0u);
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string in, err;
  };
  // Each byte is reported as the code point of the same number, so 0xff appears as U+00FF and is
  // shown as its two-byte UTF-8 form. Control characters such as 0x0A and 0x85 get the number
  // only. The odd length is reported only when every character is a hex digit.
  const std::vector<Case> cases = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz00", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      // A bad last character wins over the odd length.
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
      {"\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"0\x85", "encoding/hex: invalid byte: U+0085"},
  };
  for (const auto& c : cases) {
    auto d = hexDecode(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.err) << c.in;
  }
}

// RFC 4648 section 10 test vectors.
TEST(Base64, Rfc4648Vectors) {
  // raw is the padded text without its = signs.
  struct Case {
    std::string plain, padded, raw;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::standard().encode(asBytes(c.plain)), c.padded);
    EXPECT_EQ(Base64::rawStandard().encode(asBytes(c.plain)), c.raw);
    auto p = Base64::standard().decode(c.padded);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(str(*p), c.plain);
    auto r = Base64::rawStandard().decode(c.raw);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(str(*r), c.plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These 16 bits split into 111110, 111111 and 1111 with two zeros added: 62, 63 and 60. The two
  // alphabets differ just at 62 and 63, so the third character is 8 in both.
  const Bytes b = {0xfb, 0xff};
  EXPECT_EQ(Base64::standard().encode(b), "+/8=");
  EXPECT_EQ(Base64::url().encode(b), "-_8=");
  EXPECT_EQ(Base64::rawUrl().encode(b), "-_8");
  EXPECT_EQ(*Base64::rawUrl().decode("-_8"), b);
  // The position is that of the first character foreign to the alphabet.
  EXPECT_EQ(Base64::rawUrl().decode("+/8").error().text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64::standard().decode("-_8=").error().text(),
            "illegal base64 data at input byte 0");
}

TEST(Base64, GoDecodingRules) {
  struct Case {
    const Base64* enc;
    std::string in;
    std::string want;  // decoded text, or the error text when `ok` is false
    bool ok;
  };
  const auto& S = Base64::standard();
  const auto& R = Base64::rawStandard();
  // Positions count from 0 in the input as given. A group that ends too early without padding is
  // reported at its start, as in "Zm9vY" at 4; missing padding is reported at the end of the
  // input, as in "Zg=" at 3. In "Zh==" the h is 100001, of which only the top two bits are used,
  // so it decodes to the same f as "Zg==".
  const std::vector<Case> cases = {
      {&S, "Zg", "illegal base64 data at input byte 0", false},  // padding required
      {&S, "Zg=", "illegal base64 data at input byte 3", false},
      {&S, "Z===", "illegal base64 data at input byte 1", false},
      {&S, "Zm9v!", "illegal base64 data at input byte 4", false},
      {&S, "Zg==Zg==", "illegal base64 data at input byte 4", false},  // data after padding
      {&S, "Zg=x", "illegal base64 data at input byte 2", false},
      {&R, "Zg==", "illegal base64 data at input byte 2", false},  // raw refuses padding
      {&R, "Z", "illegal base64 data at input byte 0", false},
      {&R, "Zm9vY", "illegal base64 data at input byte 4", false},
      {&S, "Zm\r\n9v\n", "foo", true},  // line breaks are skipped
      {&S, "Zg=\n=", "f", true},
      {&S, "Zh==", "f", true},  // spare bits are not checked
  };
  for (const auto& c : cases) {
    auto d = c.enc->decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(d) << c.in << ": " << d.error().text();
      EXPECT_EQ(str(*d), c.want) << c.in;
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().text(), c.want) << c.in;
    }
  }
}

// Encodes and decodes with all four variants at several lengths.
TEST(Base64, LongRoundTripAllByteValues) {
  Bytes b(1000);
  // 7 is odd, so any 256 neighbouring values of i give 256 different bytes; the full 1000 bytes
  // therefore hold every byte value.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (const Base64* e :
       {&Base64::standard(), &Base64::rawStandard(), &Base64::url(), &Base64::rawUrl()}) {
    // The lengths leave 0, 1 and 2 bytes over after groups of three, which covers each form of
    // padding.
    for (std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 1000u}) {
      const Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      auto d = e->decode(e->encode(part));
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, part);
    }
  }
  // 32 bytes need 11 groups of three, the last one partly filled, and 11 times 4 is 44.
  EXPECT_EQ(Base64::standard().encode(Bytes(32, 0)).size(), 44u);
}

// Five bytes become eight characters, so the six inputs from "f" to "foobar" go through every fill
// of a group and on into a second one.
TEST(Base32, Rfc4648Vectors) {
  struct Case {
    std::string plain, padded, raw;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32::standard().encode(asBytes(c.plain)), c.padded);
    EXPECT_EQ(Base32::rawStandard().encode(asBytes(c.plain)), c.raw);
    auto p = Base32::standard().decode(c.padded);
    ASSERT_TRUE(p) << c.padded << ": " << p.error().text();
    EXPECT_EQ(str(*p), c.plain);
    auto r = Base32::rawStandard().decode(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().text();
    EXPECT_EQ(str(*r), c.plain);
  }
}

TEST(Base32, GoDecodingRules) {
  struct Case {
    const Base32* enc;
    std::string in;
    std::string want;
    bool ok;
  };
  const auto& S = Base32::standard();
  const auto& R = Base32::rawStandard();
  // A last group of 2, 4, 5 or 7 characters holds 1 to 4 whole bytes; 1, 3 or 6 characters match
  // no byte count. The padded form refuses such a group, while the raw form drops it without an
  // error: "MZXW6YTBO" keeps the first eight characters, and "MZXW6Y" leaves nothing. Lower case
  // is refused, unlike in hex.
  const std::vector<Case> cases = {
      {&S, "MZXW6", "illegal base32 data at input byte 0", false},  // padding required
      {&S, "MZXW6==", "illegal base32 data at input byte 7", false},
      {&S, "M=======", "illegal base32 data at input byte 1", false},
      {&S, "MZX=====", "illegal base32 data at input byte 3", false},  // 3 characters: no byte
      {&S, "MZXW6=A=", "illegal base32 data at input byte 5", false},
      {&S, "MZ!W6===", "illegal base32 data at input byte 2", false},
      {&S, "mzxw6===", "illegal base32 data at input byte 0", false},
      {&R, "MZXW6===", "illegal base32 data at input byte 5", false},  // raw refuses padding
      {&R, "MZXW6YTBO", "fooba", true},  // a trailing group of 1, 3 or 6 is dropped
      {&R, "MZXW6Y", "", true},
      {&S, "MZXW\n6===\r\n", "foo", true},
  };
  for (const auto& c : cases) {
    auto d = c.enc->decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(d) << c.in << ": " << d.error().text();
      EXPECT_EQ(str(*d), c.want) << c.in;
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().text(), c.want) << c.in;
    }
  }
}

// Uses an alphabet of 32 characters without I, O, 0 and 1, and no padding.
TEST(Base32, CustomAlphabetWithoutPadding) {
  const Base32 enc("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", false);
  const Bytes ones(32, 0xff);
  const std::string text = enc.encode(ones);
  ASSERT_EQ(text.size(), 52u);
  // 256 bits fill 51 characters and one bit; the last one carries that bit and four zeros.
  EXPECT_EQ(text.back(), 'S');
  EXPECT_EQ(text.substr(0, 51), std::string(51, '9'));
  EXPECT_EQ(enc.encode(Bytes(32, 0)), std::string(52, 'A'));
  auto d = enc.decode(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, ones);
  EXPECT_EQ(enc.decode("ABCI").error().text(), "illegal base32 data at input byte 3");
}

}  // namespace
}  // namespace velmora::util
