#include "vaultcopy/vaultcopy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/vault.hpp"
#include "util/codec.hpp"

namespace velmora::vaultcopy {
namespace {

namespace fs = std::filesystem;
using util::Bytes;

Bytes readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAllTo(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes newVaultImage() {
  auto made =
      core::CreateVaultUnifiedWithParams(util::asBytes("pw"), core::ArgonParams{8, 1, 1, 16});
  EXPECT_TRUE(made.has_value());
  return made->vault->ToBytes();
}

// A copy file assembled by hand, for headers the writer never produces.
Bytes assemble(std::string_view header, const Bytes& vault, std::uint32_t announced) {
  Bytes out(backupMagic.begin(), backupMagic.end());
  out.push_back(static_cast<std::uint8_t>(announced >> 24));
  out.push_back(static_cast<std::uint8_t>(announced >> 16));
  out.push_back(static_cast<std::uint8_t>(announced >> 8));
  out.push_back(static_cast<std::uint8_t>(announced));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), vault.begin(), vault.end());
  return out;
}
Bytes assemble(std::string_view header, const Bytes& vault = {}) {
  return assemble(header, vault, static_cast<std::uint32_t>(header.size()));
}

std::string headerError(const Bytes& file) {
  std::istringstream in(std::string(file.begin(), file.end()));
  auto h = readBackupHeader(in);
  return h ? std::string() : h.error().text();
}

class VaultCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vaultcopy-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    vaultPath = (dir / "vault.dat").string();
    copyPath = (dir / "copy.velmora").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  std::string vaultPath;
  std::string copyPath;
};

TEST_F(VaultCopyTest, CopyRoundTripKeepsThePreviousVaultAndLeavesNoTemporaryFile) {
  const Bytes mine = newVaultImage();
  const Bytes theirs = newVaultImage();
  writeAllTo(dir / "other.dat", theirs);
  auto h = writeVaultBackup(copyPath, (dir / "other.dat").string(), "1.4.8", std::string(32, 'a'),
                            3, 1700000000);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(fs::status(copyPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The header is written in a fixed key order with every key present.
  Bytes file = readAll(copyPath);
  std::string header(file.begin() + 12, file.begin() + 12 + h->headerLen);
  auto sum = hashFile((dir / "other.dat").string());
  ASSERT_TRUE(sum);
  EXPECT_EQ(header,
            "{\"format\":\"velmora-backup\",\"version\":1,\"app_version\":\"1.4.8\","
            "\"exported_at\":1700000000,\"vault_version\":3,\"vault_id\":\"" +
                std::string(32, 'a') + "\",\"vault_size\":" + std::to_string(theirs.size()) +
                ",\"vault_sha256\":\"" + sum->sha256 + "\"}");
  EXPECT_EQ(file.size(), 12 + h->headerLen + theirs.size());

  auto peek = readVaultBackupHeader(copyPath);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->vaultSize, static_cast<std::int64_t>(theirs.size()));
  EXPECT_EQ(peek->headerLen, h->headerLen);

  writeAllTo(vaultPath, mine);
  auto r = restoreVaultBackup(copyPath, vaultPath, 1700000001);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll(vaultPath), theirs);
  EXPECT_EQ(readAll(dir / "vault.dat.bak-1700000001"), mine);
  // The header named a made-up id: the result carries the id of the bytes installed.
  EXPECT_EQ(r->vaultID, (*core::VaultFromBytes(theirs))->VaultID());
  EXPECT_EQ(r->vaultVersion, 3u);
  EXPECT_EQ(names(), (std::vector<std::string>{"copy.velmora", "other.dat", "vault.dat",
                                               "vault.dat.bak-1700000001"}));
}

TEST_F(VaultCopyTest, RestoreOnADeviceWithoutAVaultFile) {
  writeAllTo(dir / "src.dat", newVaultImage());
  ASSERT_TRUE(writeVaultBackup(copyPath, (dir / "src.dat").string(), "1.4.8", "", 3, 1));
  ASSERT_TRUE(restoreVaultBackup(copyPath, vaultPath, 5));
  EXPECT_EQ(readAll(vaultPath), readAll(dir / "src.dat"));
  EXPECT_FALSE(fs::exists(dir / "vault.dat.bak-5"));
}

TEST_F(VaultCopyTest, SetAsideNeverReplacesAnOlderCopyOfTheSameSecond) {
  writeAllTo(vaultPath, Bytes{1});
  ASSERT_EQ(*setAside(vaultPath, "9"), vaultPath + ".bak-9");
  writeAllTo(vaultPath, Bytes{2});
  ASSERT_EQ(*setAside(vaultPath, "9"), vaultPath + ".bak-9-1");
  writeAllTo(vaultPath, Bytes{3});
  ASSERT_EQ(*setAside(vaultPath, "9"), vaultPath + ".bak-9-2");
  EXPECT_EQ(readAll(vaultPath + ".bak-9"), Bytes{1});
  EXPECT_EQ(readAll(vaultPath + ".bak-9-1"), Bytes{2});
  EXPECT_EQ(readAll(vaultPath + ".bak-9-2"), Bytes{3});
  EXPECT_EQ(*setAside(vaultPath, "9"), "");  // nothing left to move
}

TEST_F(VaultCopyTest, HeaderChecks) {
  const std::string ok =
      R"({"format":"velmora-backup","version":1,"vault_size":10,"vault_sha256":"x"})";
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  std::string padded = ok.substr(0, ok.size() - 1) + ",\"pad\":\"";
  padded += std::string(8192 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 8192u);
  const Case cases[] = {
      {"header of exactly 8192 bytes", assemble(padded), ""},
      {"extra key", assemble(R"({"format":"velmora-backup","version":1,"vault_size":1,"x":[1]})"),
       ""},
      {"length 8193", assemble(padded + " "), "the copy header is corrupted"},
      {"length 0", assemble("", {}, 0), "the copy header is corrupted"},
      {"short head", Bytes{'V', 'L', 'M'}, "this is not a velmora copy file"},
      {"wrong magic",
       [&] {
         Bytes b = assemble(ok);
         b[7] = '2';
         return b;
       }(),
       "this is not a velmora copy file"},
      {"truncated header", assemble(ok, {}, static_cast<std::uint32_t>(ok.size() + 1)),
       "the copy header is truncated"},
      {"not json", assemble("{nope"), "the copy header is corrupted"},
      {"not an object", assemble("[1]"), "the copy header is corrupted"},
      {"string size", assemble(R"({"format":"velmora-backup","version":1,"vault_size":"1"})"),
       "the copy header is corrupted"},
      {"fractional version", assemble(R"({"format":"velmora-backup","version":1.0})"),
       "the copy header is corrupted"},
      {"negative vault version",
       assemble(R"({"format":"velmora-backup","version":1,"vault_version":-1,"vault_size":1})"),
       "the copy header is corrupted"},
      {"wrong format", assemble(R"({"format":"other","version":1,"vault_size":1})"),
       "this is not a velmora copy file"},
      {"missing format", assemble(R"({"version":1,"vault_size":1})"),
       "this is not a velmora copy file"},
      {"version 2", assemble(R"({"format":"velmora-backup","version":2,"vault_size":1})"),
       "copy format 2 is not supported by this version of the app"},
      {"size 0", assemble(R"({"format":"velmora-backup","version":1,"vault_size":0})"),
       "the copy header has an invalid vault size"},
      {"size 64 MiB", assemble(R"({"format":"velmora-backup","version":1,"vault_size":67108864})"),
       ""},
      {"size 64 MiB + 1",
       assemble(R"({"format":"velmora-backup","version":1,"vault_size":67108865})"),
       "the copy header has an invalid vault size"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerError(c.file), c.want) << c.name;
}

TEST_F(VaultCopyTest, RestoreRefusesDamagedCopiesAndLeavesTheVaultAlone) {
  const Bytes mine = newVaultImage();
  const Bytes theirs = newVaultImage();
  writeAllTo(dir / "src.dat", theirs);
  auto h = writeVaultBackup(copyPath, (dir / "src.dat").string(), "1.4.8", "", 3, 1);
  ASSERT_TRUE(h);
  const Bytes good = readAll(copyPath);
  const std::string header(good.begin() + 12, good.begin() + 12 + h->headerLen);
  auto upper = header;
  const auto at = upper.find(h->vaultSHA256);
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const Bytes junk(theirs.size(), 0x42);

  struct Case {
    const char* name;
    Bytes file;
    std::string want;
    bool headerPeekOk;
  };
  Bytes cut(good.begin(), good.begin() + 12 + h->headerLen);
  Bytes extra = good;
  extra.push_back(0);
  Bytes flipped = good;
  flipped.back() ^= 1;
  const Case cases[] = {
      {"cut after the header", cut, "the copy is corrupted or truncated", true},
      {"one extra byte", extra, "the copy is corrupted or truncated", true},
      {"flipped vault byte", flipped, "the copy is corrupted: the checksum does not match", true},
      {"upper-case checksum", assemble(upper, theirs),
       "the copy is corrupted: the checksum does not match", true},
      {"not a vault",
       [&] {
         writeAllTo(dir / "junk.dat", junk);
         auto jh = hashFile((dir / "junk.dat").string());
         std::string hj = R"({"format":"velmora-backup","version":1,"vault_size":)" +
                          std::to_string(junk.size()) + R"(,"vault_sha256":")" + jh->sha256 + "\"}";
         return assemble(hj, junk);
       }(),
       "the copy does not contain a velmora vault file (or it is corrupted)", true},
      {"not a copy", Bytes{'x'}, "this is not a velmora copy file", false},
  };
  for (const auto& c : cases) {
    writeAllTo(vaultPath, mine);
    writeAllTo(copyPath, c.file);
    EXPECT_EQ(readVaultBackupHeader(copyPath).has_value(), c.headerPeekOk) << c.name;
    auto r = restoreVaultBackup(copyPath, vaultPath, 7);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(readAll(vaultPath), mine) << c.name;
    EXPECT_FALSE(fs::exists(vaultPath + ".restore.tmp")) << c.name;
    EXPECT_FALSE(fs::exists(vaultPath + ".bak-7")) << c.name;
  }
  EXPECT_EQ(restoreVaultBackup((dir / "missing").string(), vaultPath, 7).error().text(),
            "failed to open the copy file");
}

TEST_F(VaultCopyTest, WriterSizeLimitsAndMissingVault) {
  EXPECT_EQ(writeVaultBackup(copyPath, vaultPath, "1.4.8", "", 3, 1).error().text(),
            "failed to read the vault file");
  writeAllTo(vaultPath, {});
  EXPECT_EQ(writeVaultBackup(copyPath, vaultPath, "1.4.8", "", 3, 1).error().text(),
            "the vault file is empty or exceeds the size limit");
  EXPECT_FALSE(fs::exists(copyPath));

  fs::resize_file(vaultPath, core::MaxVaultLen);
  auto h = writeVaultBackup(copyPath, vaultPath, "1.4.8", "", 3, 1);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->vaultSize, static_cast<std::int64_t>(core::MaxVaultLen));
  EXPECT_EQ(fs::file_size(copyPath), 12 + h->headerLen + core::MaxVaultLen);
  EXPECT_TRUE(readVaultBackupHeader(copyPath));
  // Every size check passes; the zero bytes are simply no vault.
  EXPECT_EQ(restoreVaultBackup(copyPath, (dir / "target.dat").string(), 1).error().text(),
            "the copy does not contain a velmora vault file (or it is corrupted)");
  fs::remove(copyPath);

  fs::resize_file(vaultPath, core::MaxVaultLen + 1);
  EXPECT_EQ(writeVaultBackup(copyPath, vaultPath, "1.4.8", "", 3, 1).error().text(),
            "the vault file is empty or exceeds the size limit");
  EXPECT_FALSE(fs::exists(copyPath));

  writeAllTo(vaultPath, Bytes{1});
  EXPECT_EQ(writeVaultBackup(copyPath, vaultPath, std::string(9000, 'v'), "", 3, 1).error().text(),
            "the copy header is too large");
  EXPECT_EQ(
      writeVaultBackup((dir / "no/such/dir").string(), vaultPath, "1.4.8", "", 3, 1).error().text(),
      "failed to create the copy file");
}

TEST_F(VaultCopyTest, AWriteFailingPartWayLeavesNoCopy) {
  writeAllTo(vaultPath, Bytes(64 * 1024, 7));
  // A file-size limit below the copy's size makes the write fail after some bytes landed.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* prev = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto h = writeVaultBackup(copyPath, vaultPath, "1.4.8", "", 3, 1);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "failed to write the copy");
  EXPECT_FALSE(fs::exists(copyPath));
}

TEST_F(VaultCopyTest, AFailedFinalRenamePutsThePreviousVaultBack) {
  const Bytes mine = newVaultImage();
  writeAllTo(vaultPath, mine);
  writeAllTo(dir / "src.dat", newVaultImage());
  ASSERT_TRUE(writeVaultBackup(copyPath, (dir / "src.dat").string(), "1.4.8", "", 3, 1));
  auto r = restoreVaultBackup(copyPath, vaultPath, 3,
                              [](const std::string&, const std::string&) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to restore the vault from the copy");
  EXPECT_EQ(readAll(vaultPath), mine);
  EXPECT_EQ(names(), (std::vector<std::string>{"copy.velmora", "src.dat", "vault.dat"}));
}

TEST_F(VaultCopyTest, CopyAndMetaOfTheVaultFile) {
  const Bytes mine = newVaultImage();
  writeAllTo(vaultPath, mine);
  auto meta = backupVaultMeta(vaultPath);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 3u);
  EXPECT_EQ(meta->vaultID, (*core::VaultFromBytes(mine))->VaultID());
  writeAllTo(vaultPath, Bytes{1, 2, 3});
  EXPECT_EQ(backupVaultMeta(vaultPath).error().text(), "the file is corrupted");
  EXPECT_EQ(backupVaultMeta((dir / "none").string()).error().text(),
            "failed to read the vault file");
}

}  // namespace
}  // namespace velmora::vaultcopy
