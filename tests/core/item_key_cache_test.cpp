#include <gtest/gtest.h>

#include "core/item_key_cache.hpp"

namespace velmora::core {
namespace {

ID idOf(std::uint8_t b) {
  ID id;
  id.fill(b);
  return id;
}
Bytes keyOf(std::uint8_t b) {
  return Bytes(KeyLen, b);
}
Bytes found(const ItemKeyCache& c, std::size_t pos, std::uint8_t idByte) {
  const ByteView k = c.find(pos, idOf(idByte));
  return Bytes(k.begin(), k.end());
}

TEST(ItemKeyCache, HitsOnlyWhereTheIdMatches) {
  ItemKeyCache c;
  c.put(0, idOf(1), keyOf(0xA1));
  c.put(3, idOf(4), keyOf(0xA4));  // positions 1 and 2 stay empty
  EXPECT_EQ(found(c, 0, 1), keyOf(0xA1));
  EXPECT_EQ(found(c, 3, 4), keyOf(0xA4));
  EXPECT_TRUE(found(c, 1, 0).empty());  // an empty slot answers no id, not even all zeros
  EXPECT_TRUE(found(c, 0, 4).empty());  // another record at that position
  EXPECT_TRUE(found(c, 4, 4).empty());  // past the end
  c.put(0, idOf(9), keyOf(0xA9));       // replaced in place
  EXPECT_TRUE(found(c, 0, 1).empty());
  EXPECT_EQ(found(c, 0, 9), keyOf(0xA9));
  c.clear();
  EXPECT_TRUE(found(c, 0, 9).empty());
}

TEST(ItemKeyCache, FollowsRemovalsAndGrowth) {
  ItemKeyCache c;
  for (std::uint8_t i = 0; i < 100; ++i) c.put(i, idOf(i), keyOf(i));  // several regrowths
  std::vector<std::uint8_t> removed(100, 0);
  for (std::size_t i = 0; i < 100; i += 3) removed[i] = 1;
  c.erase(removed);
  std::size_t pos = 0;
  for (std::uint8_t i = 0; i < 100; ++i) {
    if (removed[i]) continue;
    EXPECT_EQ(found(c, pos, i), keyOf(i)) << int(i);
    ++pos;
  }
  EXPECT_TRUE(found(c, pos, 99).empty());
  // A mask shorter than the cache removes nothing beyond it.
  c.erase(std::vector<std::uint8_t>{1});
  EXPECT_EQ(found(c, 0, 2), keyOf(2));
}

}  // namespace
}  // namespace velmora::core
