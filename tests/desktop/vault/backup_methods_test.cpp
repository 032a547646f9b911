/*
 * Drives saving a vault copy and restoring from one through the app, with scripted dialogs or page
 * callbacks in place of the user. A restore takes two calls: BackupPeek chooses and describes a
 * copy, then BackupApply puts it in place. The app holds the chosen file between them, so an apply
 * without a held choice is refused. Whether the copy is of the same vault decides if the device's
 * own state files stay or are set aside.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/vault.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/vault/keystore.hpp"
#include "util/codec.hpp"
#include "vaultcopy/vaultcopy.hpp"

namespace velmora::desktop::testing {
namespace {

class BackupTest : public AppTest {
 protected:
  // Dialogs that answer `chosen` (empty: the user closed the dialog).
  void answer(std::string chosen) {
    // The callbacks run long after this helper returns, so `chosen` is captured by value. One
    // answer serves both dialogs, which lets a test save a copy and then open that same file.
    FileDialogs d;
    d.openOne = [chosen](const std::string&) -> Result<std::optional<std::string>> {
      if (chosen.empty()) return std::nullopt;
      return chosen;
    };
    // Title and filters are recorded before the cancel check, so they are available whichever way
    // the dialog ends.
    d.saveAs = [this, chosen](const std::string& title, const std::string&,
                              const DialogFilters& filters) -> Result<std::optional<std::string>> {
      saveTitle = title;
      saveFilters = filters;
      if (chosen.empty()) return std::nullopt;
      return chosen;
    };
    app->setFileDialogs(d);
  }

  // A copy file of a vault that is not this device's.
  std::string foreignCopy() {
    // Built directly, not through the app, so it has its own identity and BackupPeek reports
    // `sameVault` as false.
    auto made = core::CreateVaultUnifiedWithParams(util::asBytes("other"), kFastArgon);
    // Fatal gtest assertions need a function returning void, hence EXPECT here.
    EXPECT_TRUE(made.has_value());
    const auto image = made->vault->ToBytes();
    // writeVaultBackup is given a path to a vault file, so the in-memory image has to reach the
    // disk first.
    writeFile(root / "foreign.bin", std::string(image.begin(), image.end()));
    const std::string copy = (root / "foreign.velmora").string();
    EXPECT_TRUE(
        vaultcopy::writeVaultBackup(copy, (root / "foreign.bin").string(), "1.4.8", "", 3, 1));
    return copy;
  }

  std::string saveTitle;
  DialogFilters saveFilters;  // what the last save dialog was asked to offer

  // Sorted because directory iteration has no specified order.
  std::vector<std::string> asideNames() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      auto n = e.path().filename().string();
      if (n.find(".bak-") != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BackupTest, SaveAndRestoreTheSameVaultKeepsTheDeviceState) {
  createVault();
  const std::string copy = (root / "mine.velmora").string();
  answer(copy);
  auto saved = app->BackupSave();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->canceled);
  EXPECT_EQ(saved->location, copy);
  EXPECT_TRUE(saved->name.starts_with("velmora-backup-") && saved->name.ends_with(".velmora"));
  // The reported size is compared with the vault file, not with the copy that was written.
  EXPECT_EQ(saved->size, static_cast<std::int64_t>(fs::file_size(vaultFile)));
  EXPECT_EQ(saveTitle, "Where to save the vault copy");
  ASSERT_EQ(saveFilters.size(), 1u);
  EXPECT_EQ(saveFilters[0].name, "velmora vault copy");
  EXPECT_EQ(saveFilters[0].patterns, std::vector<std::string>{"*.velmora"});

  // Written after the save with recognisable contents, so the checks after the apply show that
  // these files were neither replaced nor moved.
  writeFile(dir / "saved_devices.dat", "devices");
  writeFile(dir / "usage.dat", "usage");
  auto peek = app->BackupPeek();
  ASSERT_TRUE(peek) << peek.error().text();
  EXPECT_TRUE(peek->sameVault);
  EXPECT_TRUE(peek->hasLocal);
  EXPECT_EQ(peek->name, "mine.velmora");
  ASSERT_TRUE(app->BackupApply());
  EXPECT_TRUE(skStorePresent(dir.string()));
  EXPECT_EQ(readFile(dir / "saved_devices.dat"), "devices");
  EXPECT_EQ(readFile(dir / "usage.dat"), "usage");
  // The reloaded vault is locked and opens with its own password and the kept key.
  ASSERT_TRUE(app->Unlock("correct horse"));
  // A successful apply uses up the held choice; another restore has to start with a new peek.
  EXPECT_ERR(app->BackupApply(), "no copy file chosen");
}

TEST_F(BackupTest, AnotherVaultsCopySetsTheDeviceStateAsideUnderOneStamp) {
  createVault();
  writeFile(dir / "saved_devices.dat", "devices");
  writeFile(dir / "usage.dat", "usage");
  answer(foreignCopy());
  auto peek = app->BackupPeek();
  ASSERT_TRUE(peek);
  EXPECT_FALSE(peek->sameVault);
  ASSERT_TRUE(app->BackupApply());
  // The stored secret key belongs to the replaced vault, so it leaves its usual place together
  // with the other state files.
  EXPECT_FALSE(skStorePresent(dir.string()));
  EXPECT_FALSE(fs::exists(dir / "saved_devices.dat"));
  EXPECT_FALSE(fs::exists(dir / "usage.dat"));
  auto names = asideNames();
  ASSERT_EQ(names.size(), 4u);  // the old vault file and the three state files
  // A name such as "usage.dat.bak-1700000000" is reduced to ".bak-1700000000". Three state files
  // sharing one stamp therefore leave one entry in the set; the vault file's own backup is
  // skipped.
  std::set<std::string> stamps;
  for (const auto& n : names)
    if (!n.starts_with(vaultFile.filename().string())) stamps.insert(n.substr(n.find(".bak-")));
  EXPECT_EQ(stamps.size(), 1u);
}

TEST_F(BackupTest, ADeviceWithoutAVaultTakesACopy) {
  // No vault is created first, so the apply has nothing local to replace.
  answer(foreignCopy());
  auto peek = app->BackupPeek();
  ASSERT_TRUE(peek);
  EXPECT_FALSE(peek->hasLocal);
  ASSERT_TRUE(app->BackupApply());
  EXPECT_TRUE(fs::exists(vaultFile));
  EXPECT_TRUE(app->Exists());
}

TEST_F(BackupTest, CanceledDialogsAndATruncatedCopy) {
  createVault();
  // Closing a dialog counts as success with `canceled` set, not as an error, and a canceled peek
  // holds no file.
  answer("");
  auto s = app->BackupSave();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->canceled);
  auto p = app->BackupPeek();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->canceled);
  EXPECT_ERR(app->BackupApply(), "no copy file chosen");

  const std::string before = readFile(vaultFile);
  const std::string copy = foreignCopy();
  // Dropping the last byte leaves the header intact, so the peek still succeeds and only the apply
  // finds the damage.
  fs::resize_file(copy, fs::file_size(copy) - 1);
  answer(copy);
  ASSERT_TRUE(app->BackupPeek());  // only the header is read here
  EXPECT_ERR(app->BackupApply(), "the copy is corrupted or truncated");
  // The refusal must come before the local vault file is touched.
  EXPECT_EQ(readFile(vaultFile), before);

  answer(copy);
  ASSERT_TRUE(app->BackupPeek());
  // Without the cancel, the apply would go on with the truncated copy and report corruption
  // instead.
  app->BackupCancel();
  EXPECT_ERR(app->BackupApply(), "no copy file chosen");

  app->setFileDialogs({});
  EXPECT_ERR(app->BackupSave(), "saving a copy is unavailable outside the app");
  EXPECT_ERR(app->BackupPeek(), "file selection is unavailable outside the app");
}

// Browser mode: no dialog, the copy is made where the page downloads it, and only a file the
// page itself uploaded is taken for a restore.
TEST_F(BackupTest, BrowserModeStagesTheCopyAndTakesOnlyUploadedFiles) {
  createVault();
  EXPECT_ERR(app->BackupSave(), "saving a copy is unavailable outside the app");
  const std::string staged = (root / "exchange-copy.velmora").string();
  const std::string uploaded = (root / "uploaded.velmora").string();
  std::string stagedName;
  // `isUpload` accepts exactly one path, and `stage` supplies the place to write to while noting
  // the name the app proposes. The lambda refers to locals of this test, so they must outlive the
  // app calls below.
  app->setPageFiles({.isUpload = [uploaded](const std::string& p) { return p == uploaded; },
                     .stage = [&](const std::string& name) -> Result<std::string> {
                       stagedName = name;
                       return staged;
                     }});
  auto saved = app->BackupSave();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->download);
  EXPECT_EQ(saved->location, staged);
  EXPECT_EQ(saved->name, stagedName);
  EXPECT_EQ(saved->toJson().at("download"), true);
  ASSERT_TRUE(fs::exists(staged));

  // The page names a file that is not its upload: refused, nothing held for Apply.
  EXPECT_ERR(app->BackupPeek(staged), "file selection is unavailable outside the app");
  EXPECT_ERR(app->BackupApply(), "no copy file chosen");
  // The same bytes are accepted once they sit at the uploaded path: the path decides, not the
  // contents.
  fs::copy_file(staged, uploaded);
  auto peek = app->BackupPeek(uploaded);
  ASSERT_TRUE(peek) << peek.error().text();
  EXPECT_TRUE(peek->sameVault);
  ASSERT_TRUE(app->BackupApply());
  ASSERT_TRUE(app->Unlock("correct horse"));
}

}  // namespace
}  // namespace velmora::desktop::testing
