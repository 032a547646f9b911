/*
 * Checks how errors chain: wrapping puts words in front of the text, and is() looks through the
 * layers for a match, by identity for plain errors and by code plus text for coded ones.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

namespace velmora::util {
namespace {

TEST(Error, WrapKeepsTheChainAndIdentity) {
  const Error sentinel("peer is busy");
  const Error other("peer is busy");  // same words, different error
  auto e = Error::wrap("transport", Error::wrap("dial", sentinel));
  EXPECT_EQ(e.text(), "transport: dial: peer is busy");
  EXPECT_TRUE(e.is(sentinel));
  EXPECT_FALSE(e.is(other));
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->text(), "dial: peer is busy");
  EXPECT_FALSE(sentinel.cause());
}

TEST(Error, CodedErrorsMatchByCodeAndText) {
  auto a = Error::withCode(3, "unlock: wrong password or corrupted vault");
  auto b = Error::withCode(3, "unlock: wrong password or corrupted vault");
  auto c = Error::withCode(4, "unlock: wrong password or corrupted vault");
  auto wrapped = Error::wrapText("sync: open: " + a.text() + " (retry)", a);
  EXPECT_TRUE(wrapped.is(b));
  EXPECT_FALSE(wrapped.is(c));
  // The code stays with the inner error: is() reaches it through the chain, but code() on the
  // wrapper reports none.
  EXPECT_EQ(wrapped.code(), std::nullopt);
  EXPECT_EQ(a.code(), 3u);
}

}  // namespace
}  // namespace velmora::util
