/*
 * Exercises the encrypted store of saved devices against a file in a temporary folder, with time
 * moved by a fake clock. Tests open a registry through Rig, change it, and often open the same
 * folder again to see what reached the disk and not just what memory holds. sealedFile builds
 * files by hand, so malformed payloads can be put behind a valid seal and reach the decoder.
 * Opening yields a registry object even when it also yields an error, so the tests check both.
 */
#include <sys/stat.h>

#include "core/derived_keys.hpp"
#include "core/session.hpp"
#include "helpers.hpp"

namespace velmora::peers {
namespace {

using namespace testing;

const std::string kPeerA = "0123456789abcdef0123456789abcdef";
const std::string kPeerB = "fedcba9876543210fedcba9876543210";

struct Rig {
  TempDir dir;
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  // Repeated calls read the same file under the same clock. The vault number picks both the master
  // key and the vault id, so 7 and 8 cannot read each other's files.
  SavedRegistry::Opened open(std::uint8_t vault = 7) {
    return SavedRegistry::Open(dir.str(), masterKeyOf(vault), id16(vault), clock);
  }
  std::string file() const { return dir / "saved_devices.dat"; }
};

// The defaults pass the checks in Add; tests override one argument at a time to cross a single
// limit.
SavedDevice device(const std::string& id, std::size_t secretLen = 32, std::string name = "phone") {
  SavedDevice d;
  d.PeerID = id;
  d.Name = std::move(name);
  d.Secret = Bytes(secretLen, 0x5a);
  d.Verified = true;
  return d;
}

// A file sealed under the vault-7 key with the given plaintext and header.
std::string sealedFile(ByteView plain, std::uint8_t version = 1, std::uint8_t vault = 7) {
  auto key = core::DeriveTrustRegistryKey(masterKeyOf(vault).view(), id16(vault));
  // These five bytes are both the clear header and the associated data of the seal, so the two
  // must match. With version 2 the box is still sealed consistently, which leaves the version
  // check as the only reason to refuse it.
  const std::array<std::uint8_t, 5> ad = {'S', 'D', 'V', '1', version};
  auto box = core::SealSession(key->view(), ad, plain);
  std::string out(ad.begin(), ad.end());
  out.append(box->begin(), box->end());
  return out;
}

TEST(SavedRegistry, MissingFileOpensEmptyAndFirstAddCreatesIt) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg);
  EXPECT_FALSE(o.err);
  EXPECT_FALSE(o.reg->Broken());
  EXPECT_TRUE(o.reg->List().empty());
  // Opening alone writes nothing; the file appears with the first successful Add.
  EXPECT_FALSE(std::filesystem::exists(r.file()));
  ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  EXPECT_TRUE(std::filesystem::exists(r.file()));
  struct stat st;
  ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one name in the folder means that saving left no temporary file behind.
  EXPECT_EQ(listDir(r.dir.str()), std::vector<std::string>{"saved_devices.dat"});
}

TEST(SavedRegistry, EmptyRegistryIs35Bytes) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  // Adding and then removing is what puts an empty registry on disk, since merely opening one
  // creates no file.
  ASSERT_TRUE(o.reg->Remove(kPeerA));
  const std::string f = readAll(r.file());
  // 5 header bytes and a 2-byte entry count leave 28 bytes that sealing adds: 5 + 2 + 28 = 35.
  ASSERT_EQ(f.size(), 35u);
  EXPECT_EQ(f.substr(0, 5), std::string("SDV1\x01", 5));
  auto again = r.open();
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.reg->List().empty());
}

TEST(SavedRegistry, RoundTripKeepsUnsetTimes) {
  Rig r;
  auto o = r.open();
  // 13 and 255 bytes are the shortest and longest secrets accepted, so both ends of the range go
  // through the file.
  ASSERT_TRUE(o.reg->Add(device(kPeerA, 13, "desk")));
  ASSERT_TRUE(o.reg->AddPaired(device(kPeerB, 255, "laptop")));
  auto again = r.open();
  // The streamed text is evaluated only when the assertion fails, so err is not dereferenced while
  // it is empty.
  ASSERT_FALSE(again.err) << again.err->text();
  auto list = again.reg->List();
  ASSERT_EQ(list.size(), 2u);
  // The clock has not been advanced since the two adds, so this is also the pairing time.
  const Time t = r.clock->now();
  EXPECT_EQ(list[0].PeerID, kPeerA);
  EXPECT_EQ(list[0].Name, "desk");
  EXPECT_FALSE(list[0].LastUsed);
  EXPECT_FALSE(list[0].GrantExpires);
  EXPECT_EQ(list[0].PairedAt.unix(), t.unix());
  EXPECT_EQ(list[0].TrustExpires.unix(), t.add(trustTTL).unix());
  EXPECT_TRUE(list[0].Verified);
  EXPECT_EQ(list[1].PeerID, kPeerB);
  // AddPaired starts a grant, while plain Add leaves GrantExpires unset, as the first entry shows.
  ASSERT_TRUE(list[1].GrantExpires);
  EXPECT_EQ(list[1].GrantExpires->unix(), t.add(grantTTL).unix());
  auto secret = again.reg->SecretFor(kPeerB);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 255u);
}

TEST(SavedRegistry, AnotherVaultsFileOpensBroken) {
  Rig r;
  {
    // The inner scope destroys the vault-7 registry before the same file is opened under vault 8.
    auto o = r.open(7);
    ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  }
  const std::string before = readAll(r.file());
  auto o = r.open(8);
  ASSERT_TRUE(o.reg);
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(
      o.err->text().starts_with("saved devices: cannot decrypt (another vault or damaged file): "))
      << o.err->text();
  EXPECT_TRUE(o.reg->Broken());
  EXPECT_TRUE(o.reg->List().empty());
  // A broken registry refuses to add, because saving its empty list would overwrite entries that
  // the right key can still read.
  auto add = o.reg->Add(device(kPeerB));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().text(), "saved devices: the registry file could not be read");
  // Remove and SetGrant look the device up first, and the list is empty, so they report a missing
  // device and not the unreadable file.
  EXPECT_EQ(o.reg->Remove(kPeerA).error().text(), "saved devices: no such device");
  EXPECT_EQ(o.reg->SetGrant(kPeerA, true).error().text(), "saved devices: no such device");
  EXPECT_EQ(readAll(r.file()), before);
}

TEST(SavedRegistry, DecodeErrors) {
  // Builds one entry: id length in one byte, id, name length in two bytes with the high one first,
  // name, secret length in one byte, secret, then a 33-byte tail. A name of 513 bytes gets the
  // length bytes 2 and 1. Lengths are not checked here, so that bad entries can be made.
  auto entry = [](std::string id, std::size_t nameLen, std::size_t secretLen) {
    Bytes b;
    b.push_back(static_cast<std::uint8_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    b.push_back(static_cast<std::uint8_t>(nameLen >> 8));
    b.push_back(static_cast<std::uint8_t>(nameLen));
    b.insert(b.end(), nameLen, 'n');
    b.push_back(static_cast<std::uint8_t>(secretLen));
    b.insert(b.end(), secretLen, 's');
    b.insert(b.end(), 33, 0);
    return b;
  };
  // The count is written as given and need not match the entries, which is how the truncated case
  // claims one entry and supplies none.
  auto payload = [](std::uint16_t count, std::vector<Bytes> entries, std::size_t extra = 0) {
    Bytes b{static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    for (auto& e : entries) b.insert(b.end(), e.begin(), e.end());
    b.insert(b.end(), extra, 0);
    return b;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // Bad values sit just past their limits: 65 entries, a 513-byte name, a 12-byte secret. The
  // 65-entry payload holds no entries at all, so the count has to be refused before any entry is
  // read, or the error would be about truncation. The trailing case needs an otherwise valid
  // entry, so that only the extra byte is left over.
  const Case cases[] = {
      {"short", "SDV", "the file is not a saved-devices registry"},
      {"wrong magic", "XXXX\x01" + std::string(40, 0), "the file is not a saved-devices registry"},
      {"version 2", sealedFile(payload(0, {}), 2), "unsupported registry version 2"},
      {"damaged box", "SDV1\x01" + std::string(40, 0),
       "cannot decrypt (another vault or damaged file): "},
      {"65 entries", sealedFile(payload(65, {})), "too many entries: 65"},
      {"truncated", sealedFile(payload(1, {})), "truncated registry payload"},
      {"long name", sealedFile(payload(1, {entry(kPeerA, 513, 20)})), "registry name is too long"},
      {"short id", sealedFile(payload(1, {entry("abc", 1, 20)})),
       "entry device id is not 32 hex characters"},
      {"short secret", sealedFile(payload(1, {entry(kPeerA, 1, 12)})),
       "entry secret is shorter than the entropy floor"},
      {"trailing", sealedFile(payload(1, {entry(kPeerA, 1, 13)}, 1)),
       "trailing bytes in the registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    writeAll(r.file(), c.file);
    auto o = r.open();
    ASSERT_TRUE(o.reg);
    ASSERT_TRUE(o.err);
    // Only the start is compared, because the decryption error goes on with further detail after
    // the colon.
    EXPECT_TRUE(o.err->text().starts_with("saved devices: " + c.want)) << o.err->text();
    EXPECT_TRUE(o.reg->Broken());
    EXPECT_TRUE(o.reg->List().empty());
  }
}

TEST(SavedRegistry, AddChecks) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  struct Case {
    const char* name;
    SavedDevice d;
    std::string want;  // "" = accepted
  };
  // Order matters: kPeerA is already saved for the duplicate case, and the final accepted case
  // reuses kPeerB, which would be a duplicate if an earlier refusal had saved it.
  std::vector<Case> cases;
  cases.push_back({"upper case id", device("0123456789ABCDEF0123456789ABCDEF"),
                   "saved devices: the device id must be 32 lower-case hex characters"});
  cases.push_back({"short id", device("0123"),
                   "saved devices: the device id must be 32 lower-case hex characters"});
  cases.push_back({"12-byte secret", device(kPeerB, 12),
                   "saved devices: the secret must be at least 13 bytes"});
  // The file stores the secret's length in one byte, so 256 could not be represented.
  cases.push_back({"256-byte secret", device(kPeerB, 256),
                   "saved devices: the secret must be at most 255 bytes"});
  cases.push_back(
      {"bad UTF-8", device(kPeerB, 20, "a\xff"), "saved devices: the name is not valid UTF-8"});
  cases.push_back({"duplicate", device(kPeerA), "saved devices: this device is already saved"});
  cases.push_back({"13-byte secret", device(kPeerB, 13), ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = o.reg->Add(std::move(c.d));
    if (c.want.empty())
      EXPECT_TRUE(got) << got.error().text();
    else
      EXPECT_EQ(got ? std::string("accepted") : got.error().text(), c.want);
  }
}

TEST(SavedRegistry, SixtyFifthDeviceIsRefused) {
  Rig r;
  auto o = r.open();
  // 32 hex digits and the terminating NUL.
  char id[33];
  for (int i = 0; i < 64; ++i) {
    // Zero-padded lower-case hex gives a valid, distinct id for each number; 10 becomes 31 zeros
    // and an "a".
    std::snprintf(id, sizeof id, "%032x", i);
    ASSERT_TRUE(o.reg->Add(device(id)));
  }
  std::snprintf(id, sizeof id, "%032x", 64);
  auto got = o.reg->Add(device(id));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "saved devices: at most 64 devices");
  EXPECT_EQ(r.open().reg->List().size(), 64u);
}

TEST(SavedRegistry, LongNameIsCutOnACharacterBoundary) {
  Rig r;
  auto o = r.open();
  // The name is 511 + 2 = 513 bytes against a limit of 512. A cut at 512 would split the last
  // character, so both its bytes go and 511 remain. Add shortens a long name, whereas the decoder
  // refuses one.
  std::string name(511, 'a');
  name += "\xd0\xb6";  // bytes 512 and 513 are one character
  ASSERT_TRUE(o.reg->Add(device(kPeerA, 20, name)));
  EXPECT_EQ(r.open().reg->List()[0].Name, std::string(511, 'a'));
}

TEST(SavedRegistry, TimeWindows) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg->AddPaired(device(kPeerA)));
  auto& reg = *o.reg;
  EXPECT_TRUE(reg.DecisionFor(kPeerA).autoAccept);
  r.clock->advance(grantTTL - std::chrono::hours(2) - std::chrono::seconds(1));
  EXPECT_FALSE(reg.GrantNeedsPrompt(kPeerA));  // 2 h and 1 s left
  r.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(reg.GrantNeedsPrompt(kPeerA));  // exactly 2 h left
  r.clock->advance(std::chrono::hours(2));
  // The grant ends at exactly zero time left. The prompt is due from 2 h left until then, and an
  // expired grant no longer asks for one.
  EXPECT_FALSE(reg.GrantNeedsPrompt(kPeerA));
  EXPECT_FALSE(reg.GrantLive(kPeerA));
  EXPECT_EQ(reg.DecisionFor(kPeerA).exists, true);
  EXPECT_EQ(reg.DecisionFor(kPeerA).autoAccept, false);

  // The clock already stands grantTTL past pairing, so adding the whole trustTTL puts it beyond
  // the end of trust.
  r.clock->advance(trustTTL);
  EXPECT_FALSE(reg.TrustLive(kPeerA));
  EXPECT_FALSE(reg.SecretFor(kPeerA));
  EXPECT_TRUE(reg.CandidatesChecked()->empty());
  EXPECT_EQ(reg.List().size(), 1u);  // still listed until removed
  // Recording a use renews trust from the current time, even after it has lapsed.
  ASSERT_TRUE(reg.RecordUse(kPeerA));
  EXPECT_TRUE(reg.TrustLive(kPeerA));
  auto v = r.open().reg->List();
  ASSERT_EQ(v.size(), 1u);
  ASSERT_TRUE(v[0].LastUsed);
  EXPECT_EQ(v[0].LastUsed->unix(), r.clock->now().unix());
  EXPECT_EQ(v[0].TrustExpires.unix(), r.clock->now().add(trustTTL).unix());
  EXPECT_TRUE(reg.RecordUse(kPeerB));  // not saved: no error, no change
}

TEST(SavedRegistry, FailedRenameLeavesFileAndListAsTheyWere) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  const std::string before = readAll(r.file());
  ReadOnlyDir ro(r.dir.str());
  if (!ro.ok) GTEST_SKIP() << "cannot make a folder read-only here";
  auto got = o.reg->Add(device(kPeerB));
  // Write permission comes back before the checks, since a failing ASSERT leaves the test at once.
  ro.undo();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().find("permission denied") != std::string::npos ||
              got.error().text().find("operation not permitted") != std::string::npos)
      << got.error().text();
  EXPECT_EQ(readAll(r.file()), before);
  // A failed save must not leave the new device in memory either, or the list would disagree with
  // the file.
  ASSERT_EQ(o.reg->List().size(), 1u);
  EXPECT_FALSE(o.reg->DecisionFor(kPeerB).exists);
  EXPECT_EQ(listDir(r.dir.str()), std::vector<std::string>{"saved_devices.dat"});
}

TEST(SavedRegistry, WipeAllCloses) {
  Rig r;
  auto o = r.open();
  ASSERT_TRUE(o.reg->Add(device(kPeerA)));
  o.reg->WipeAll();
  // The second call shows that closing twice is allowed.
  o.reg->WipeAll();
  auto l = o.reg->ListChecked();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "saved devices: the registry is closed");
  // Yes-or-no queries have no way to report the closed state, so they answer false.
  EXPECT_FALSE(o.reg->TrustLive(kPeerA));
  EXPECT_EQ(o.reg->Add(device(kPeerB)).error().text(), "saved devices: the registry is closed");
  EXPECT_EQ(o.reg->RecordUse(kPeerA).error().text(), "saved devices: the registry is closed");
  EXPECT_EQ(r.open().reg->List().size(), 1u);  // the file stays
}

}  // namespace
}  // namespace velmora::peers
