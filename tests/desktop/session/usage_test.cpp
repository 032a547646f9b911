/*
 * Checks the encrypted index that remembers when each vault item was last used, from its byte
 * layout up to the store that keeps it in usage.dat. The file key comes from a master key and a
 * vault id, so the fixture's two vaults share one folder and one master yet cannot read each
 * other's file. Opening reports an unusable file beside a store that is marked broken, and such a
 * store accepts touches without changing anything. A healthy store saves on each touch, which is
 * why tests reopen it or compare file bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/vectors.hpp"
#include "core/derived_keys.hpp"
#include "core/session.hpp"
#include "desktop/session/usage.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using velmora::testing::unhex;

core::ID idOf(std::uint8_t fill) {
  core::ID id;
  id.fill(fill);
  return id;
}

// The input must not be longer than the id, since the copy runs for the length of the input.
core::ID idFrom(util::ByteView b) {
  core::ID id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

util::Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return util::Bytes(std::istreambuf_iterator<char>(in), {});
}

void spill(const fs::path& p, util::ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class UsageIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("usage-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    master.assign(32, 0x5a);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Success here only means that a store was returned. A file that could not be read or decrypted
  // is reported in the result's err, which callers check themselves.
  UsageOpen open(const core::ID& vault) {
    auto o = openUsageStore(dir, master, vault, clock);
    EXPECT_TRUE(o.has_value());
    return std::move(*o);
  }
  util::SecretBytes keyFor(const core::ID& vault) {
    return std::move(*core::DeriveUsageKey(master, vault));
  }
  // A file image under this vault's key around an arbitrary payload.
  util::Bytes sealedFile(util::ByteView payload) {
    // The five header bytes, magic and version, go in front of the box and are also authenticated
    // with it. Sealing a bad payload properly gets it past decryption, so the payload checks are
    // what reject it.
    const util::Bytes header{'T', 'Z', 'R', 'U', 1};
    auto box = core::SealSession(keyFor(vaultA), header, payload);
    util::Bytes out = header;
    out.insert(out.end(), box->begin(), box->end());
    return out;
  }

  fs::path dir;
  util::Bytes master;
  core::ID vaultA = idOf(0xa1);
  core::ID vaultB = idOf(0xb2);
  util::FakeClock clock{util::Time::fromUnix(1700000000)};
};

TEST_F(UsageIndex, GoldenFileDecodesAndEncodesToTheSamePayload) {
  const auto v = velmora::testing::loadVectors("usage_index.txt").at(0);
  const auto key = core::DeriveUsageKey(unhex(v.at("master")), idFrom(unhex(v.at("vault_id"))));
  ASSERT_TRUE(key.has_value());

  auto entries = decodeUsageFile(*key, unhex(v.at("file")));
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  // Newest come first, and equal times are ordered by ascending id: 0x05 before 0x11. The time of
  // -1 shows that the stored seconds are signed.
  const UsageEntries want{{idOf(0x22), 1700000500},
                          {idOf(0x05), 1700000000},
                          {idOf(0x11), 1700000000},
                          {idOf(0xff), -1}};
  EXPECT_EQ(*entries, want);

  // Our writer lays out the same plaintext, so sealing it under the vector's nonce gives the file.
  const auto payload = detail::encodeUsagePayload(want);
  EXPECT_EQ(util::hexEncode(payload), v.at("payload"));
  const util::Bytes header{'T', 'Z', 'R', 'U', 1};
  auto ct = core::aeadSeal(*key, unhex(v.at("nonce")), header, payload);
  util::Bytes file = header;
  const auto nonce = unhex(v.at("nonce"));
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), ct->begin(), ct->end());
  EXPECT_EQ(util::hexEncode(file), v.at("file"));

  // And a file we write ourselves reads back to the same entries.
  auto ours = encodeUsageFile(*key, want);
  ASSERT_TRUE(ours.has_value());
  // The fixed 35 bytes are 5 of header, 12 of nonce, 2 of entry count and 16 of tag. An entry adds
  // 16 bytes of id and 8 of time, so these four make 131.
  EXPECT_EQ(ours->size(), 35 + 24 * want.size());
  EXPECT_EQ(decodeUsageFile(*key, *ours), want);
}

TEST_F(UsageIndex, MissingFileIsEmptyAndNothingIsWrittenUntilTheFirstTouch) {
  auto o = open(vaultA);
  EXPECT_FALSE(o.err.has_value());
  EXPECT_TRUE(o.store->Map().empty());
  EXPECT_FALSE(fs::exists(dir / "usage.dat"));

  // TouchHex takes no time, so the entry is stamped from the fixture's clock, which stands at
  // 1700000000.
  ASSERT_TRUE(o.store->TouchHex(std::string(32, 'a')).has_value());
  EXPECT_EQ(fs::status(dir / "usage.dat").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto again = open(vaultA);
  EXPECT_FALSE(again.err.has_value());
  EXPECT_EQ(again.store->Map(),
            (std::map<std::string, std::int64_t>{{std::string(32, 'a'), 1700000000}}));
}

TEST_F(UsageIndex, KeepsTheMostRecent512) {
  auto o = open(vaultA);
  for (int i = 0; i < 513; ++i) {
    // The counter is spread over two bytes because one would wrap at 256 and repeat ids: 256 is
    // stored as 1, 0. Times rise with it, so the 513th touch pushes out the entry for 0.
    core::ID id{};
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(o.store->Touch(id, util::Time::fromUnix(1700000000 + i)).has_value());
  }
  const std::string oldest = util::hexEncode(core::ID{});
  EXPECT_EQ(o.store->Map().size(), 512u);
  EXPECT_FALSE(o.store->Map().contains(oldest));

  // This is 35 fixed bytes plus 24 for each of 512 entries, below the 16384-byte limit on reading.
  EXPECT_EQ(fs::file_size(dir / "usage.dat"), 12323u);
  auto again = open(vaultA);
  EXPECT_EQ(again.store->Map(), o.store->Map());
}

TEST_F(UsageIndex, AnotherVaultsFileIsBrokenAndLeftUntouched) {
  auto theirs = open(vaultB);
  ASSERT_TRUE(theirs.store->Touch(idOf(1), clock.now()).has_value());
  const auto before = slurp(dir / "usage.dat");

  auto ours = open(vaultA);
  ASSERT_TRUE(ours.err.has_value());
  EXPECT_EQ(ours.err->text(),
            "usage index: cannot decrypt (another vault or damaged file): "
            "gcm open: cipher: message authentication failed");
  EXPECT_TRUE(ours.store->broken());
  EXPECT_TRUE(ours.store->Map().empty());
  // The touch reports success but is dropped, both in memory and on disk. Saving it would replace
  // the other vault's index.
  EXPECT_TRUE(ours.store->Touch(idOf(2), clock.now()).has_value());
  EXPECT_TRUE(ours.store->Map().empty());
  EXPECT_EQ(slurp(dir / "usage.dat"), before);
}

TEST_F(UsageIndex, DamagedFilesOpenBrokenWithTheirReason) {
  // The cases follow the order of the checks. Four correct magic bytes without a version are still
  // refused, and version 2 is refused with no sealed body at all, so the version is read before
  // decryption. The count is big-endian: 0x02 0x01 is 2 * 256 + 1 = 513. In the length case the
  // count promises one 24-byte entry, but a single byte follows.
  util::Bytes notMagic{'T', 'Z', 'R', 'U'};
  util::Bytes wrongMagic{'T', 'Z', 'R', 'X', 1, 0, 0};
  util::Bytes version2{'T', 'Z', 'R', 'U', 2};
  util::Bytes tooMany = sealedFile(util::Bytes{0x02, 0x01});  // 513
  util::Bytes shortPayload = sealedFile(util::Bytes{0x00});
  util::Bytes lengthOff = sealedFile(util::Bytes{0x00, 0x01, 0xaa});
  util::Bytes oversized(20000, 0);
  const struct {
    const char* name;
    const util::Bytes& file;
    const char* err;
  } cases[] = {
      {"magic only", notMagic, "usage index: the file is not a usage index"},
      {"wrong magic", wrongMagic, "usage index: the file is not a usage index"},
      {"version", version2, "usage index: unsupported version 2"},
      {"count", tooMany, "usage index: too many entries: 513"},
      {"truncated", shortPayload, "usage index: truncated payload"},
      {"length", lengthOff, "usage index: payload length does not match the entry count"},
      {"oversized", oversized, "usage index: read: the file is larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(dir / "usage.dat", c.file);
    auto o = open(vaultA);
    ASSERT_TRUE(o.err.has_value());
    EXPECT_EQ(o.err->text(), c.err);
    EXPECT_TRUE(o.store->broken());
    EXPECT_TRUE(o.store->TouchHex(std::string(32, '1')).has_value());
    EXPECT_EQ(slurp(dir / "usage.dat"), c.file);
  }
}

TEST_F(UsageIndex, RefusesIdsThatAreNotLowerCaseHexOf16Bytes) {
  auto o = open(vaultA);
  for (const std::string& id : {std::string(32, 'A'), std::string(30, 'a'), std::string(34, 'a'),
                                std::string(32, 'g'), std::string()}) {
    SCOPED_TRACE(id);
    auto r = o.store->TouchHex(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "usage index: the id is not a 16-byte lower-case hex string");
  }
  EXPECT_FALSE(fs::exists(dir / "usage.dat"));
}

TEST_F(UsageIndex, ClosedStoreRefusesTouchesAndForgets) {
  auto o = open(vaultA);
  ASSERT_TRUE(o.store->Touch(idOf(1), clock.now()).has_value());
  o.store->WipeAll();
  EXPECT_TRUE(o.store->Map().empty());
  // A closed store returns an error here, whereas a broken one quietly accepts the touch.
  auto r = o.store->Touch(idOf(2), clock.now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "usage index: the store is closed");
}

TEST_F(UsageIndex, FailedSaveKeepsTheOldFileAndTheEntryInMemory) {
  auto o = open(vaultA);
  ASSERT_TRUE(o.store->Touch(idOf(1), clock.now()).has_value());
  const auto before = slurp(dir / "usage.dat");
  fs::create_directory(dir / "usage.dat.tmp");  // the writer cannot create its temporary file

  auto r = o.store->Touch(idOf(2), clock.now());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("usage index: failed to write usage.dat: "))
      << r.error().text();
  EXPECT_EQ(slurp(dir / "usage.dat"), before);
  // The failed save does not undo the touch: memory holds the new entry while the file still has
  // the old set.
  EXPECT_TRUE(o.store->Map().contains(util::hexEncode(idOf(2))));
}

TEST_F(UsageIndex, UnreadableFileIsBroken) {
  // A folder in place of the file makes the read itself fail, which counts as broken and not as a
  // missing, empty index.
  fs::create_directory(dir / "usage.dat");
  auto o = open(vaultA);
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(o.err->text(),
            "usage index: read: read " + (dir / "usage.dat").string() + ": is a directory");
  EXPECT_TRUE(o.store->broken());
}

}  // namespace
}  // namespace velmora::desktop
