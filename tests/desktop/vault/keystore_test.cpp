/*
 * Tests how secrets are kept on the device: the vault's secret key and named tokens are sealed
 * under a device key and stored as files in the vault folder. The first group stores, damages,
 * clears and sets aside those files, the next exercises sealing directly, and the last follows
 * where the device key file lives. The device key path, the Secret Service switch and the notice
 * callback are process-wide, so tests that change them reset them afterwards.
 */
#include <gtest/gtest.h>

#include "desktop/app_fixture.hpp"
#include "desktop/vault/keystore.hpp"
#include "util/codec.hpp"

namespace velmora::desktop::testing {
namespace {

// 32 bytes is the only length the store accepts among those tried here.
util::Bytes keyOf(std::uint8_t fill) {
  return util::Bytes(32, fill);
}

class KeyStore : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // No vault is created in this fixture, so the folder is made explicitly.
    fs::create_directories(dir);
    d = dir.string();
  }
  std::string d;
};

TEST_F(KeyStore, SecretKeyRoundTripsThroughAnOpaque0600File) {
  const util::Bytes key = keyOf(0x5a);
  ASSERT_TRUE(storeSecretKey(d, key));
  EXPECT_TRUE(skStorePresent(d));
  EXPECT_EQ(modeOf(dir / "secret_key.dat"), 0600u);
  EXPECT_EQ(modeOf(platform::deviceKeyPath()), 0600u);
  EXPECT_EQ(modeOf(fs::path(platform::deviceKeyPath()).parent_path()), 0700u);

  const std::string onDisk = readFile(dir / "secret_key.dat");
  // The key is base64 text inside the seal, so both that form and the raw bytes are searched for.
  EXPECT_EQ(onDisk.find(util::Base64::standard().encode(key)), std::string::npos);
  EXPECT_EQ(onDisk.find(std::string(key.begin(), key.end())), std::string::npos);

  // The result has two layers: the outer one reports a failed read, the inner one is empty when no
  // key is stored.
  auto got = secretKeyStoredKey(d);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(util::constantTimeEqual(**got, key));

  // Two seals of one key differ: nothing on disk tells equal keys apart.
  ASSERT_TRUE(storeSecretKey(d, key));
  EXPECT_NE(readFile(dir / "secret_key.dat"), onDisk);
}

TEST_F(KeyStore, MissingFilesAreNothingStored) {
  auto none = secretKeyStoredKey(d);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(skStorePresent(d));
  auto token = tokenStoreGet(d, "sync");
  ASSERT_TRUE(token);
  // A token that was never stored reads as an empty string, so callers cannot tell the two apart.
  EXPECT_EQ(*token, "");
  EXPECT_TRUE(skStoreClear(d));
  EXPECT_TRUE(tokenStoreClear(d, "sync"));
  EXPECT_TRUE(skStoreBackup(d, "1"));
  EXPECT_TRUE(tokenStoreBackup(d, "gateway", "1"));
  // Clearing or backing up something absent succeeds and must not create files either.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(KeyStore, DamagedOrForeignFilesReadAsCorrupted) {
  const std::string corrupted = "the secret key on this device is corrupted";
  const struct {
    // Each case plants a file that fails at a different stage: not sealed at all, sealed but not
    // base64, the wrong length, or sealed under a lost device key. All must give the same message.
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"empty file", [&] { writeFile(dir / "secret_key.dat", ""); }},
      {"plain base64",
       [&] { writeFile(dir / "secret_key.dat", util::Base64::standard().encode(keyOf(1))); }},
      {"opens to text that is not base64",
       [&] { ASSERT_TRUE(skStoreSet(d, util::asBytes("not base64!"))); }},
      {"opens to 31 bytes",
       [&] {
         // 31 and 32 bytes both encode to 44 base64 characters, so only the decoded length reveals
         // this case.
         ASSERT_TRUE(
             skStoreSet(d, util::asBytes(util::Base64::standard().encode(util::Bytes(31, 7)))));
       }},
      {"sealed under another device key",
       [&] {
         // The first store seals the file under the current device key, which is then deleted. The
         // second store goes to the parent folder, so the file under test stays sealed with the
         // old key.
         ASSERT_TRUE(storeSecretKey(d, keyOf(2)));
         fs::remove(platform::deviceKeyPath());
         ASSERT_TRUE(storeSecretKey(dir.string() + "/..", keyOf(3)));  // makes a new device key
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_ERR(secretKeyStoredKey(d), corrupted);
    // Removed so that the next case starts without a stored key.
    fs::remove(dir / "secret_key.dat");
  }
}

TEST_F(KeyStore, InvalidKeyLengthsAreRefusedAndNotRemembered) {
  // Tries both neighbours of 32 and an empty key. storeSecretKey reports the error, whereas
  // rememberSecretKey gives no result here and simply leaves no file.
  for (std::size_t n : {31u, 33u, 0u}) {
    EXPECT_ERR(storeSecretKey(d, util::Bytes(n, 1)), "secret key of invalid length");
    rememberSecretKey(d, util::Bytes(n, 1));
    EXPECT_FALSE(skStorePresent(d));
  }
}

TEST_F(KeyStore, TokensRoundTripAndAreSetAside) {
  // The explicit length keeps the NUL byte; without it the string would end at "tok". With the
  // added 0xff, the token shows that arbitrary bytes survive, not just text.
  const std::string token = std::string("tok\0en", 6) + "\xff";
  ASSERT_TRUE(tokenStoreSet(d, "sync", token));
  EXPECT_EQ(tokenStorePath(d, "sync"), d + "/sync_token.dat");
  EXPECT_EQ(modeOf(dir / "sync_token.dat"), 0600u);
  auto got = tokenStoreGet(d, "sync");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, token);

  // An empty file counts as damage, while a missing one means no token.
  writeFile(dir / "gateway_token.dat", "");
  EXPECT_ERR(tokenStoreGet(d, "gateway"), "the token on this device is corrupted");

  ASSERT_TRUE(tokenStoreBackup(d, "sync", "1700000000"));
  EXPECT_TRUE(fs::exists(dir / "sync_token.dat.bak-1700000000"));
  // The backup moves the file away, so the token now reads as not stored.
  EXPECT_EQ(*tokenStoreGet(d, "sync"), "");
}

TEST(LocalProtection, RefusesEmptyInputAndBlobsThatDoNotOpen) {
  char tmpl[] = "/tmp/velmora-protect-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The "k" folder does not exist yet; sealing has to create it along with the key.
  platform::setDeviceKeyPath(std::string(tmpl) + "/k/key");
  EXPECT_ERR(platform::protectLocal({}), "DPAPI: key protection failed (code -1)");
  EXPECT_ERR(platform::unprotectLocal({}), "DPAPI: key not decrypted (code -1)");
  auto blob = platform::protectLocal(util::asBytes("secret"));
  ASSERT_TRUE(blob);
  auto opened = platform::unprotectLocal(*blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(util::asChars(*opened), "secret");
  // One bit is flipped at the start, inside and at the end, each time on a fresh copy, and every
  // variant must fail to open.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, blob->size() - 1}) {
    util::Bytes tampered = *blob;
    tampered[i] ^= 1;
    EXPECT_ERR(platform::unprotectLocal(tampered), "DPAPI: key not decrypted (code -1)");
  }
  // Reset before the folder is deleted, so later tests do not inherit a path into it.
  platform::setDeviceKeyPath("");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace velmora::desktop::testing

namespace velmora::desktop::testing {
namespace {

// Without a Secret Service the device key is a 0600 file in the state folder, never in the
// configuration tree beside the vault; a key file an earlier version left there is moved on first
// use and what it sealed keeps opening.
class DeviceKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-devkey-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Only variables that were set are saved. TearDown unsets both and then restores these, so one
    // that was absent before ends up absent again.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    platform::setDeviceKeyPath("");
    // Forces the file fallback even on a machine where a Secret Service is running.
    platform::useSecretService(false);
    platform::setDeviceKeyNotice([this](std::string_view t, std::string_view path) {
      notices.emplace_back(std::string(t) + " " + std::string(path));
    });
  }
  void TearDown() override {
    // The callback captures this fixture, so it must be removed before the fixture is destroyed.
    platform::setDeviceKeyNotice({});
    platform::useSecretService(true);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path legacy() const { return root / "config" / "velmora" / "device-protect.key"; }
  fs::path state() const { return root / "state" / "velmora" / "device-protect.key"; }

  fs::path root;
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> notices;
};

TEST_F(DeviceKeyFile, ANewKeyLivesInTheStateFolderAndTheLogSaysSoOnce) {
  auto blob = platform::protectLocal(util::asBytes("token"));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(platform::unprotectLocal(*blob));
  EXPECT_EQ(platform::deviceKeyPath(), state().string());
  EXPECT_EQ(modeOf(state()), 0600u);
  EXPECT_EQ(modeOf(state().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(root / "config"));
  // The key was used twice, to seal and to open, yet the notice came once.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "device key: no Secret Service answered; kept in the 0600 file " + state().string());
  EXPECT_EQ(platform::deviceKeyStore(), platform::DeviceKeyStore::File);
}

TEST_F(DeviceKeyFile, AKeyFileBesideTheVaultIsMovedAndKeepsOpening) {
  // An earlier version's key and a blob sealed under it.
  platform::setDeviceKeyPath(legacy().string());
  // With the path set to the old location, sealing creates the key there.
  auto blob = platform::protectLocal(util::asBytes("sealed before the move"));
  ASSERT_TRUE(blob);
  const std::string key = readFile(legacy());
  // Clearing the path returns to the default lookup, so the next use finds the old file and moves
  // it.
  platform::setDeviceKeyPath("");

  auto opened = platform::unprotectLocal(*blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(util::asChars(*opened), "sealed before the move");
  EXPECT_FALSE(fs::exists(legacy()));
  // The key's bytes must be unchanged, or blobs sealed earlier would stop opening.
  EXPECT_EQ(readFile(state()), key);
  EXPECT_EQ(modeOf(state()), 0600u);
  // A copy of the configuration folder alone no longer opens anything.
  fs::remove(state());
  EXPECT_ERR(platform::unprotectLocal(*blob), "DPAPI: key not decrypted (code -1)");
}

}  // namespace
}  // namespace velmora::desktop::testing
