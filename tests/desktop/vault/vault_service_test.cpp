/*
 * Drives the app's vault operations against real files: creating, loading, unlocking, saving,
 * resetting and locking, by hand or when idle. A vault is read by Load and opened by an unlock
 * call before its records can be used; a version 3 vault also needs a secret key, which is stored
 * in a file beside it. Several tests remove or replace files between steps to reach each refusal,
 * then check both the error text and what is left on disk. Two tests fork a child process, one to
 * hold the vault's lock and one to be killed while saving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/secret_key.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/vault/keystore.hpp"
#include "vaultlock/vaultlock.hpp"

namespace velmora::desktop::testing {
namespace {

// Lower case with spaces in place of dashes: how a user might type the key.
std::string sloppy(std::string key) {
  std::replace(key.begin(), key.end(), '-', ' ');
  // tolower is undefined for negative values, so the character goes through unsigned char first.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

TEST_F(AppTest, CreateLockUnlockAndRestartWithTheStoredKey) {
  EXPECT_FALSE(app->Exists());
  auto made = app->InitTwoFactor("correct horse");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->SecretKey.size(), 55u);
  EXPECT_TRUE(made->SecretKeyStored);
  EXPECT_TRUE(app->Exists());
  EXPECT_EQ(modeOf(vaultFile), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // A finished save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(vaultFile.string() + ".tmp"));
  EXPECT_EQ(app->SecretKeyStatus().toJson().dump(),
            R"({"version":3,"stored":true,"needs_migration":false})");
  auto shown = app->RevealSecretKey();
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, made->SecretKey);

  app->Lock();
  app->Lock();  // twice is harmless
  EXPECT_ERR(app->RevealSecretKey(), "vault is locked");
  EXPECT_ERR(app->Unlock("wrong horse"), "wrong password or secret key");
  // No key is typed here: the password is enough because creation stored the secret key on this
  // device.
  ASSERT_TRUE(app->Unlock("correct horse"));

  reopen();
  // A new app knows nothing of the file until Load, so even the right password is refused before
  // it.
  EXPECT_ERR(app->Unlock("correct horse"), "vault is not initialized");
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
}

TEST_F(AppTest, TypedKeyUnlocksAfterTheDeviceKeyIsGoneAndIsRememberedAgain) {
  const std::string key = createVault();
  app->Lock();

  // The stored key file is still there but cannot be read without the device key, which gives a
  // different error from having no stored key at all.
  fs::remove(platform::deviceKeyPath());
  EXPECT_ERR(app->Unlock("correct horse"), "the secret key on this device is corrupted");

  fs::remove(dir / "secret_key.dat");
  // The run count shows that the missing key is noticed before Argon2id, so the user does not wait
  // for a slow derivation that cannot succeed.
  const auto runs = core::argon2idRunCount();
  EXPECT_ERR(app->Unlock("correct horse"),
             "no secret key on this device: connect the vault again by QR or enter the key "
             "manually");
  EXPECT_EQ(core::argon2idRunCount(), runs) << "refused before any key derivation";

  std::string typo = sloppy(key);
  // '!' cannot be part of a key, so the text itself is refused, with an error of its own. The
  // well-formed key with a wrong password, below, gives the general credential error.
  typo[3] = '!';
  EXPECT_ERR(app->UnlockWithSecretKey("correct horse", typo),
             "wrong secret key: check that it was copied without mistakes");
  EXPECT_ERR(app->UnlockWithSecretKey("wrong", sloppy(key)), "wrong password or secret key");
  EXPECT_ERR(app->RevealSecretKey(), "vault is locked");

  ASSERT_TRUE(app->UnlockWithSecretKey("correct horse", sloppy(key)));
  EXPECT_TRUE(fs::exists(dir / "secret_key.dat"));
  app->Lock();
  EXPECT_TRUE(app->Unlock("correct horse")) << "the typed key was stored for the next sign-in";
}

// Recovery takes the secret key alone, without a password, and accepts the same loose typing as
// UnlockWithSecretKey.
TEST_F(AppTest, RecoveryCodeOfAVersion3VaultIsItsKey) {
  const std::string key = createVault();
  app->Lock();
  fs::remove(dir / "secret_key.dat");
  EXPECT_ERR(app->UnlockRecovery("AAAA-BBBB"), "wrong vault key");
  ASSERT_TRUE(app->UnlockRecovery(sloppy(key)));
  EXPECT_TRUE(fs::exists(dir / "secret_key.dat")) << "recovery stores the key";
}

TEST_F(AppTest, Version1VaultOpensWithPasswordAndRecoveryCode) {
  // Init makes a vault that opens with a password alone and returns its recovery code, 32
  // lower-case hex digits. InitTwoFactor, used elsewhere, makes a version 3 vault.
  auto code = app->Init("pw1");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->size(), 32u);
  EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_ERR(app->RevealSecretKey(), "this vault has no secret key yet");
  EXPECT_EQ(app->SecretKeyStatus().toJson().dump(),
            R"({"version":1,"stored":false,"needs_migration":true})");
  app->Lock();
  EXPECT_ERR(app->Unlock("pw2"), "wrong password");
  EXPECT_ERR(app->UnlockRecovery("00000000000000000000000000000000"), "wrong recovery code");
  // Any well-formed key will do, since a vault of this version refuses the call whatever the key
  // is.
  auto anyKey = core::EncodeSecretKey(util::SecretBytes(32));
  ASSERT_TRUE(anyKey);
  EXPECT_ERR(app->UnlockWithSecretKey("pw1", *anyKey),
             "this vault opens with a password alone: no secret key needed");
  ASSERT_TRUE(app->UnlockRecovery(*code));
  app->Lock();
  ASSERT_TRUE(app->Unlock("pw1"));
}

TEST_F(AppTest, CreationRefusals) {
  EXPECT_ERR(app->InitTwoFactor(""), "password cannot be empty");
  EXPECT_ERR(app->Init(""), "password cannot be empty");
  fs::create_directories(dir);
  writeFile(vaultFile, "");  // even an empty or damaged file is a vault not to overwrite
  EXPECT_ERR(app->InitTwoFactor("pw"),
             "this device already has a vault: creating a new one will erase it");
  EXPECT_ERR(app->Init("pw"), "this device already has a vault: creating a new one will erase it");
}

TEST_F(AppTest, LoadReportsMissingAndDamagedFiles) {
  auto missing = app->Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to read the vault: open " + vaultFile.string() + ": no such file or directory");
  fs::create_directories(dir);
  writeFile(vaultFile, "not a vault at all");
  EXPECT_ERR(app->Load(), "the file is corrupted");
  // A failed Load leaves no vault behind, so the next unlock answers as if nothing had been read.
  EXPECT_ERR(app->Unlock("pw"), "vault is not initialized");
}

TEST_F(AppTest, EveryVaultMethodAnswersNotInitializedWithoutAVault) {
  // The id and the key are well formed, so the error expected from each call can only be about the
  // absent vault and not about its arguments.
  const std::string id(32, 'a');
  auto key = core::EncodeSecretKey(util::SecretBytes(32));
  ASSERT_TRUE(key);
  const std::string want = "vault is not initialized";
  EXPECT_ERR(app->Unlock("pw"), want);
  EXPECT_ERR(app->UnlockWithSecretKey("pw", *key), want);
  EXPECT_ERR(app->UnlockRecovery("code"), want);
  EXPECT_ERR(app->ResetPassword("new"), want);
  EXPECT_ERR(app->save(), want);
  EXPECT_ERR(app->RevealSecretKey(), want);
  EXPECT_ERR(app->List(), want);
  EXPECT_ERR(app->GetItem(id), want);
  EXPECT_ERR(app->AddItem("login", "t", {}), want);
  EXPECT_ERR(app->UpdateItem(id, "login", "t", {}), want);
  EXPECT_ERR(app->DeleteItem(id), want);
  EXPECT_ERR(app->SetFavorite(id, true), want);
  EXPECT_ERR(app->SetOrganization(id, "c", "t"), want);
  EXPECT_ERR(app->SecurityScore(), want);
  EXPECT_ERR(app->ListMemory(), want);
  EXPECT_ERR(app->AddMemory("fact", "t", "c"), want);
  EXPECT_EQ(app->SecretKeyStatus().toJson().dump(),
            R"({"version":0,"stored":false,"needs_migration":false})");
  app->Lock();  // nothing to lock: still fine
}

TEST_F(AppTest, ResetPasswordNeedsAnUnlockedVaultAndTakesEffect) {
  createVault("old password");
  app->Lock();
  // The vault is locked at this point, yet the empty password is what gets reported: that check
  // comes first.
  EXPECT_ERR(app->ResetPassword(""), "password cannot be empty");
  const std::string before = readFile(vaultFile);
  EXPECT_ERR(app->ResetPassword("new password"), "vault is locked");
  EXPECT_EQ(readFile(vaultFile), before) << "nothing saved";

  ASSERT_TRUE(app->Unlock("old password"));
  ASSERT_TRUE(app->ResetPassword("new password"));
  // A fresh app reads the file again, which shows that the new password was saved and not just
  // changed in memory.
  reopen();
  ASSERT_TRUE(app->Load());
  EXPECT_ERR(app->Unlock("old password"), "wrong password or secret key");
  EXPECT_TRUE(app->Unlock("new password"));

  // The vault is still unlocked here; the reset is refused only because the stored secret key is
  // gone.
  fs::remove(dir / "secret_key.dat");
  EXPECT_ERR(app->ResetPassword("third"),
             "no secret key on this device: password reset is impossible, sign in with the "
             "recovery code and connect the key");
}

TEST_F(AppTest, ResetVaultSetsFilesAsideAndLeavesNoVault) {
  createVault();
  ASSERT_TRUE(tokenStoreSet(dir.string(), "sync", "sync-token"));
  writeFile(dir / "usage.dat", "usage");
  ASSERT_TRUE(app->ResetVault());
  EXPECT_FALSE(app->Exists());
  EXPECT_ERR(app->List(), "vault is not initialized");

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir)) aside.push_back(e.path().filename().string());
  std::sort(aside.begin(), aside.end());
  // This must stop the test on a wrong count, as the next line reads the first name.
  ASSERT_EQ(aside.size(), 4u) << ::testing::PrintToString(aside);
  // The stamp is taken from the first name and expected on the other three, so the files of one
  // reset can be recognised as a set.
  const std::string stamp = aside[0].substr(aside[0].find(".bak-"));
  EXPECT_EQ(aside, (std::vector<std::string>{"secret_key.dat" + stamp, "sync_token.dat" + stamp,
                                             "usage.dat" + stamp, "vault.bin" + stamp}));
  // ".bak-" is five characters long, so six or more means that something follows it.
  EXPECT_GE(stamp.size(), 6u);

  // A new vault can be made straight away.
  createVault("another");
  EXPECT_TRUE(app->Exists());
}

TEST_F(AppTest, FailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  createVault();
  ASSERT_TRUE(app->AddItem("note", "first", {}));
  const std::string before = readFile(vaultFile);
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(vaultFile.string() + ".tmp");
  auto r = app->AddItem("note", "second", {});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(
      r.error().text().rfind("failed to write the vault: open " + vaultFile.string() + ".tmp: ", 0),
      0u)
      << r.error().text();
  EXPECT_EQ(readFile(vaultFile), before);
  // The second note was not written but stays in the open vault, so the later save puts both on
  // disk.
  EXPECT_EQ(app->List()->size(), 2u);

  fs::remove(vaultFile.string() + ".tmp");
  ASSERT_TRUE(app->save());
  reopen();
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
  EXPECT_EQ(app->List()->size(), 2u);
}

TEST_F(AppTest, NewVaultWhoseFirstSaveFailsIsNotKeptOpen) {
  // The folder in the temporary file's place makes the very first save fail. The app must then
  // drop the new vault and leave no secret key file, or the user could add records to a vault that
  // exists nowhere on disk.
  fs::create_directories(dir);
  fs::create_directory(vaultFile.string() + ".tmp");
  auto made = app->InitTwoFactor("pw");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text().rfind("failed to write the vault: ", 0), 0u);
  EXPECT_FALSE(app->Exists());
  EXPECT_FALSE(fs::exists(dir / "secret_key.dat"));
  EXPECT_ERR(app->AddItem("note", "lost", {}), "vault is not initialized");
  EXPECT_ERR(app->save(), "vault is not initialized");
}

TEST_F(AppTest, AnotherProcessHoldingTheVaultBlocksFileOperations) {
  fs::create_directories(dir);
  app.reset();  // this process gives up its share before another takes the lock
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock object stays alive while the child waits in pause, so the lock is held until the
    // child is killed.
    auto lock = vaultlock::Acquire(vaultFile.string());
    const char ok = lock ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  // The read blocks until the child has tried to take the lock, so the app below is not created
  // too early.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, '1');
  // The app tries for the lock while it is being created and remembers the failure. The child can
  // therefore be killed at once: the checks below still see the stored error although the lock is
  // free again.
  app = NewApp({.path = vaultFile.string()});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(app->openErr().has_value());
  for (const auto& err : {app->Load().error(), app->InitTwoFactor("pw").error(),
                          app->ResetVault().error(), app->save().error()}) {
    EXPECT_EQ(err.text(), app->openErr()->text());
    EXPECT_NE(err.text().find("the vault is open in another process"), std::string::npos);
  }
  EXPECT_FALSE(app->Exists());
  EXPECT_ERR(app->Unlock("pw"), "vault is not initialized");
}

// A process killed at any moment of a save leaves a vault that opens: the old one or the new one.
TEST_F(AppTest, KilledDuringSavesLeavesAVaultThatOpens) {
  createVault();
  for (int round = 0; round < 4; ++round) {
    // The kill comes after 150, 220, 290 and 360 ms, so it lands at different points of the
    // child's work. Each round continues with the file the previous one left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto a = NewApp({.path = vaultFile.string()});
      // Exit codes 3 and 4 tell a failed start from a failed save. _exit skips the destructors and
      // exit handlers that the child has inherited from the test process.
      if (!a->Load() || !a->Unlock("correct horse")) ::_exit(3);
      const std::string big(4000, 'x');
      // The loop has no end of its own, and each note adds about 4000 characters, so the saves
      // grow longer as it runs.
      for (int i = 0;; ++i)
        if (!a->AddItem("note", big + std::to_string(i), {})) ::_exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal proves that the child was still working when it was killed; a normal exit
    // would mean that the round tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
    reopen();
    ASSERT_TRUE(app->Load()) << "round " << round;
    ASSERT_TRUE(app->Unlock("correct horse")) << "round " << round;
  }
}

TEST_F(AppTest, UnlockDropsABiometricKeyOfAnotherVault) {
  createVault();
  app->Lock();
  // Unlocking with the password must notice that this file does not belong to the vault and remove
  // it, instead of reporting biometric sign-in as enabled.
  writeFile(dir / "bio_key.dat", "a key file from some other vault");
  ASSERT_TRUE(app->Unlock("correct horse"));
  EXPECT_FALSE(fs::exists(dir / "bio_key.dat"));
  EXPECT_FALSE(app->BiometricEnabled());
}

TEST_F(AppTest, ResetAndCreationDropTheBiometricKeyFile) {
  createVault();
  writeFile(dir / "bio_key.dat", "a key file of the vault being reset");
  ASSERT_TRUE(app->ResetVault());
  EXPECT_FALSE(fs::exists(dir / "bio_key.dat"));

  // Creation must remove the file as well, since a leftover one cannot match the new vault.
  writeFile(dir / "bio_key.dat", "a key file left from before");
  createVault("another");
  EXPECT_FALSE(fs::exists(dir / "bio_key.dat"));
}

TEST_F(AppTest, AutoLockWatchesFromTheMainWindowUntilLock) {
  ManualTimeSource time;
  app.reset();
  // The idle probe reports ten minutes every time, well over the 30-second delay, so the watcher
  // locks as soon as it checks. The clock is moved by hand, so the test does not wait in real
  // time.
  app = NewApp({.path = vaultFile.string(), .time = &time, .probes = [] {
                  autoLockProbes p;
                  p.idle = []() -> std::expected<util::Duration, util::Error> {
                    return std::chrono::minutes(10);
                  };
                  p.delay = std::chrono::seconds(30);
                  return p;
                }});
  createVault();
  // The watcher starts when the main window is entered, not on unlock, which is why EnterMain is
  // called again after the second unlock.
  app->EnterMain();
  EXPECT_TRUE(app->autoLockRunning());
  app->Lock();
  EXPECT_FALSE(app->autoLockRunning()) << "the lock button stops the watcher";

  ASSERT_TRUE(app->Unlock("correct horse"));
  app->EnterMain();
  // Fifteen seconds is less than the delay, so the lock comes from the reported idle time and not
  // from the time that has passed on the clock.
  time.advance(std::chrono::seconds(15));
  EXPECT_ERR(app->List(), "vault is locked");
  EXPECT_FALSE(app->autoLockRunning());
  // The app belongs to the fixture and would outlive the local time source that it points to.
  app.reset();  // before the time source goes
}

TEST(FriendlyErr, MapsCoreCodesAndPassesOthersThrough) {
  // The text passed by the caller is used only for ErrUnlock; the other core errors have fixed
  // texts. A format error loses its detail and becomes a plain message about a corrupted file.
  const struct {
    util::Error in;
    std::string want;
  } cases[] = {
      {core::ErrUnlock, "the credential text"},
      {core::ErrLocked, "vault is locked"},
      {core::ErrProtectedItem, "the record is protected from modification"},
      {core::errFormat("vault: bad magic"), "the file is corrupted"},
      {core::ErrUnknownItem, "item not found"},
      {util::Error("plain failure"), "plain failure"},
      // A prefix hides the core code: the error is returned as it is.
      {util::Error::wrap("sync", core::ErrLocked), "sync: vault is locked"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friendlyErr(c.in, "the credential text").text(), c.want) << c.in.text();
}

}  // namespace
}  // namespace velmora::desktop::testing

namespace velmora::desktop::testing {
namespace {

// The vault folder is swapped for a link to a folder elsewhere (or handed to another user): every
// read and write of the vault file refuses with one clear text and the vault stays as it was.
TEST_F(AppTest, AVaultFolderThatIsNotPrivatelyOursIsRefusedEverywhere) {
  createVault();
  // This save succeeds just before the folder is swapped, so the refusals below are due to the
  // link alone, and the image is the last good file.
  ASSERT_TRUE(app->save());
  const std::string image = readFile(vaultFile);
  const fs::path moved = root / "moved";
  fs::rename(dir, moved);
  fs::create_directory_symlink(moved, dir);
  const std::string refused =
      "vault directory " + dir.string() + " is not a private folder of this user";

  EXPECT_ERR(app->save(), refused);
  EXPECT_ERR(app->AddItem("login", "mail", {}), refused);
  EXPECT_ERR(app->ResetVault(), refused);
  EXPECT_ERR(app->Load(), refused);
  EXPECT_ERR(app->InitTwoFactor("another horse"), refused);
  // The file is read at its real place, which shows that neither a save nor a reset went through
  // the link.
  EXPECT_EQ(readFile(moved / "vault.bin"), image);
  EXPECT_TRUE(fs::exists(moved / "secret_key.dat"));

  // Back in place, everything works again.
  fs::remove(dir);
  // The folder must have its old name back before Load, because the app kept the same path
  // throughout.
  fs::rename(moved, dir);
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
}

// Our own folder whose modes were loosened is made private again rather than refused.
TEST_F(AppTest, LooseModesOnOurOwnVaultFolderAreTightened) {
  createVault();
  ::chmod(dir.c_str(), 0755);
  // The save itself brings the folder from 0755 back to 0700; no reload or new unlock is needed.
  ASSERT_TRUE(app->save());
  EXPECT_EQ(modeOf(dir), 0700u);
}

}  // namespace
}  // namespace velmora::desktop::testing
