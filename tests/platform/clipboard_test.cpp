/*
 * Checks the in-memory clipboard's contract: a successful write changes the sequence number, a
 * secret also carries a hint marker, and a failed write leaves both text and number alone.
 */
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"

namespace velmora::platform {
namespace {

TEST(MemoryClipboard, EveryWriteMovesTheSequenceAndOnlySecretsCarryTheHint) {
  MemoryClipboard cb;
  EXPECT_EQ(cb.sequenceNumber(), 0u);  // nothing written yet: unknown
  EXPECT_EQ(*cb.readText(), "");

  auto s = cb.writeTextSecret("hunter2");
  ASSERT_TRUE(s);
  EXPECT_NE(s->seq, 0u);
  EXPECT_EQ(s->seq, cb.sequenceNumber());
  EXPECT_TRUE(s->failedMarkers.empty());
  EXPECT_EQ(cb.marker(secretHintTarget), "secret");
  EXPECT_EQ(*cb.readText(), "hunter2");

  cb.externalWrite("theirs");
  // The changed number is how the owner of a secret can tell that the clipboard no longer holds
  // it.
  EXPECT_NE(cb.sequenceNumber(), s->seq);
  EXPECT_EQ(cb.marker(secretHintTarget), std::nullopt);

  const auto before = cb.sequenceNumber();
  // Writing empty text counts as a write, though it reads back like an untouched clipboard.
  ASSERT_TRUE(cb.writeText(""));
  EXPECT_NE(cb.sequenceNumber(), before);
  EXPECT_EQ(*cb.readText(), "");
}

TEST(MemoryClipboard, InjectedFailureHitsOnceAndChangesNothing) {
  MemoryClipboard cb;
  ASSERT_TRUE(cb.writeText("kept"));
  const auto seq = cb.sequenceNumber();
  const util::Error busy("clipmon: the clipboard is busy with another process");
  cb.failNext(busy);
  auto w = cb.writeTextSecret("lost");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(busy));
  EXPECT_EQ(cb.sequenceNumber(), seq);
  EXPECT_EQ(*cb.readText(), "kept");
}

}  // namespace
}  // namespace velmora::platform
