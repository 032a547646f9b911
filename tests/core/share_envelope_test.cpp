#include <gtest/gtest.h>

#include "core/item_codec.hpp"
#include "core/session.hpp"
#include "core/share_envelope.hpp"

namespace velmora::core {
namespace {

Item sampleItem() {
  ID id;
  id.fill(0x42);
  Item it =
      NewItem(id, ItemKindLogin, "bank",
              {Field("username", "User", FieldTypeText, util::toBytes("ann"), false),
               Field("password", "Password", FieldTypePassword, util::toBytes("s3cret"), true)});
  it.Rev = 9;
  it.Tags = "work";
  return it;
}

TEST(ShareEnvelope, OpensOnlyUnderItsShareIdRevisionAndKey) {
  auto key = NewChannelKey();
  ASSERT_TRUE(key);
  ID shareID;
  shareID.fill(0x5a);
  const Item item = sampleItem();
  auto env = ShareSeal(item, shareID, 3, *key);
  auto again = ShareSeal(item, shareID, 3, *key);
  ASSERT_TRUE(env && again) << env.error().msg;
  EXPECT_NE(*env, *again);
  EXPECT_EQ(env->size(), encodeItem(item).size() + BoxOverhead);
  for (const Bytes& e : {*env, *again}) {
    auto opened = ShareOpen(shareID, 3, *key, e);
    ASSERT_TRUE(opened) << opened.error().msg;
    EXPECT_EQ(*opened, item);
  }

  ID otherShare = shareID;
  otherShare[15] ^= 1;
  SecretBytes otherKey = key->clone();
  otherKey[0] ^= 1;
  Bytes tampered = *env;
  tampered[20] ^= 1;
  const Error gcm{ErrCodeAead, "gcm open: cipher: message authentication failed"};
  const Error shortEnv{ErrCodeFormat, "share: the envelope is shorter than the nonce"};
  struct Case {
    const char* name;
    ID share;
    std::uint64_t rev;
    const SecretBytes& key;
    Bytes envelope;
    Error want;
  };
  const Case cases[] = {
      {"another revision", shareID, 4, *key, *env, gcm},
      {"the record's own id and revision", item.ID, item.Rev, *key, *env, gcm},
      {"another share id", otherShare, 3, *key, *env, gcm},
      {"another key", shareID, 3, otherKey, *env, gcm},
      {"a flipped byte", shareID, 3, *key, tampered, gcm},
      {"11 bytes", shareID, 3, *key, Bytes(env->begin(), env->begin() + 11), shortEnv},
      {"empty", shareID, 3, *key, {}, shortEnv},
      {"exactly a nonce", shareID, 3, *key, Bytes(env->begin(), env->begin() + 12), gcm},
  };
  for (const auto& c : cases) {
    auto got = ShareOpen(c.share, c.rev, c.key, c.envelope);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(ShareEnvelope, PassesTheRecordDecoderErrorOn) {
  const Bytes key(32, 7);
  ID shareID{};
  const Bytes garbage = util::toBytes(std::string_view("not an item record"));
  auto env = sealBox(key, canon(shareID, 1), garbage);
  ASSERT_TRUE(env);
  auto got = ShareOpen(shareID, 1, key, *env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), decodeItem(garbage).error());
  EXPECT_EQ(got.error().code, ErrCodeFormat);
}

}  // namespace
}  // namespace velmora::core
