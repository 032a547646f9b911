#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/typed_code.hpp"

namespace velmora::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

TEST(TypedCode, RoundTripsEveryLengthInGroupsOfFive) {
  for (std::size_t n : {1u, 2u, 5u, 16u, 23u, 49u}) {
    SCOPED_TRACE(n);
    const Bytes in = pattern(n);
    const std::string text = encodeTypedCode(in, "ctx");
    const std::size_t symbols = (n * 8 + 4) / 5 + typedCodeCheckLen;
    EXPECT_EQ(text.size(), symbols + (symbols - 1) / typedCodeGroupLen);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((i + 1) % (typedCodeGroupLen + 1) == 0)
        EXPECT_EQ(text[i], '-');
      else
        EXPECT_NE(kAlphabet.find(text[i]), std::string_view::npos) << text;
    }
    auto back = decodeTypedCode(text, "ctx");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
}

TEST(TypedCode, ReadsAnyCaseAndSeparators) {
  const Bytes in = pattern(23);
  std::string text = encodeTypedCode(in, "ctx");
  std::string typed;
  for (char c : text) {
    if (c == '-') {
      typed += " _\n";
      continue;
    }
    typed += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  auto back = decodeTypedCode("  " + typed + "\t", "ctx");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
}

// The checksum guarantees these; the test walks every case of one code rather than a sample.
TEST(TypedCode, EverySubstitutionTranspositionAndOtherContextIsATypo) {
  const Bytes in = pattern(49);
  std::string plain;
  for (char c : encodeTypedCode(in, "velmora join https://s")) {
    if (c != '-') plain += c;
  }
  for (std::size_t i = 0; i < plain.size(); ++i) {
    for (char c : kAlphabet) {
      if (c == plain[i]) continue;
      std::string typo = plain;
      typo[i] = c;
      auto r = decodeTypedCode(typo, "velmora join https://s");
      ASSERT_FALSE(r) << "position " << i << " as " << c;
      EXPECT_EQ(r.error(), TypedCodeFault::Typo);
    }
    if (i + 1 < plain.size() && plain[i] != plain[i + 1]) {
      std::string swapped = plain;
      std::swap(swapped[i], swapped[i + 1]);
      auto r = decodeTypedCode(swapped, "velmora join https://s");
      ASSERT_FALSE(r) << "swap at " << i;
      EXPECT_EQ(r.error(), TypedCodeFault::Typo);
    }
  }
  // A left-out or doubled character, and the right code under another context.
  for (const std::string& typo : {plain.substr(1), plain.substr(0, 20) + plain.substr(21),
                                  plain.substr(0, 5) + plain[5] + plain.substr(5)}) {
    auto r = decodeTypedCode(typo, "velmora join https://s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TypedCodeFault::Typo);
  }
  auto other = decodeTypedCode(plain, "velmora join https://t");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TypedCodeFault::Typo);
}

TEST(TypedCode, GarbageIsNoCode) {
  const std::string good = encodeTypedCode(pattern(23), "ctx");
  const std::pair<std::string, TypedCodeFault> cases[] = {
      {"", TypedCodeFault::NotACode},
      {"ABCDEF", TypedCodeFault::NotACode},  // no more than a checksum
      {good.substr(0, 10) + "0" + good.substr(11), TypedCodeFault::NotACode},
      {good.substr(0, 10) + "1" + good.substr(11), TypedCodeFault::NotACode},
      {good.substr(0, 10) + "I" + good.substr(11), TypedCodeFault::NotACode},
      {good.substr(0, 10) + "O" + good.substr(11), TypedCodeFault::NotACode},
      {"{" + good + "}", TypedCodeFault::NotACode},
      {std::string(161, 'A'), TypedCodeFault::NotACode},
      {std::string(40, 'A'), TypedCodeFault::Typo},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto r = decodeTypedCode(text, "ctx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fault);
  }
  EXPECT_TRUE(looksTyped(good));
  EXPECT_TRUE(looksTyped("abcde-fghjk"));
  EXPECT_FALSE(looksTyped("abc"));
  EXPECT_FALSE(looksTyped("sync.example.org ABCDE-FGHJK"));
  EXPECT_FALSE(looksTyped("hello world"));  // "o" is not in the alphabet
}

}  // namespace
}  // namespace velmora::util
