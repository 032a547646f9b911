/*
 * Drives Acquire and the Lock handles it returns against real files, each test in a temporary tree
 * of its own with the cache variables pointed into it. Two kinds of evidence back the checks: what
 * the handle or error says, and what the kernel says when heldElsewhere probes the lock byte
 * through a separate open. Contention comes from a Holder, a forked child that takes the lock and
 * is steered through pipes. The last two tests set up the lock folder by hand before calling
 * Acquire, so lockName has to work out the file name in advance.
 */
#include "vaultlock/vaultlock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "util/strfmt.hpp"

namespace velmora::vaultlock {
namespace {

namespace fs = std::filesystem;

// True when some other open file description holds the lock byte of `lockFile`.
bool heldElsewhere(const std::string& lockFile) {
  // A fresh open gives a new open file description, so a lock held by this very process also shows
  // up as a conflict. Closing it again leaves locks of other descriptions in place.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The zeroing matters: F_OFD_GETLK fails with EINVAL unless l_pid is 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // This must be the byte Acquire locks, or the probe would report a held lock as free. It may lie
  // past the end of the file, well clear of the short holder text.
  fl.l_start = 4096;
  fl.l_len = 1;
  // The call rewrites fl: it describes a conflicting lock, or sets l_type to F_UNLCK when there is
  // none. A failed call counts as not held.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Edits the file in place, so the inode stays the one the holder has locked. It returns void
// because the ASSERT macros need that, and a failure here leaves this function but not the calling
// test.
void overwriteHolder(const std::string& lockFile, const std::string& text) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A real second process that takes the lock and keeps it until `release` (or its destruction).
class Holder {
 public:
  // Blocks until the child has reported, so acquired() is settled once construction ends. The
  // child sends its result over `ready`; `go` carries no data and is only ever closed.
  explicit Holder(const std::string& vaultPath) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Acquiring after the fork gives the child its own open file description; one opened before
      // it would be shared with the parent, and so would its lock.
      auto lock = Acquire(vaultPath);
      const char ok = lock ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(go[0], &c, 1);  // returns once the parent closes its end
      ::_exit(0);                   // the lock goes with the process
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = 0;
    // If the child dies before writing, the read returns 0 and this becomes false. That works only
    // because the parent has already closed its own write end.
    acquired_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~Holder() { release(); }
  // May be called repeatedly, since pid_ is -1 after the first time. The pipe must be closed
  // before the wait, or parent and child would wait for each other; after the wait the child's
  // lock is certainly gone.
  void release() {
    if (pid_ <= 0) return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Gives -1 after release(), so read it while the child still runs.
  pid_t pid() const { return pid_; }
  bool acquired() const { return acquired_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool acquired_ = false;
};

class VaultLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vaultlock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here, not created, so a test can tell from its existence whether Acquire made
    // anything in it.
    cache_ = root_ / "cache";
    vaults_ = root_ / "vaults";
    fs::create_directories(vaults_);
    saveEnv("XDG_CACHE_HOME");
    saveEnv("HOME");
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string vault(const char* name = "vault.bin") const { return (vaults_ / name).string(); }
  std::string lockDir() const { return (cache_ / "velmora" / "locks").string(); }

  fs::path root_, cache_, vaults_;

 private:
  void saveEnv(const char* name) {
    const char* v = std::getenv(name);
    env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // nullopt records a variable that was unset, which TearDown restores by unsetting it rather than
  // setting it to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(VaultLock, EmptyPathTouchesNothing) {
  auto lock = Acquire("");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), "vaultlock: empty vault path");
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(VaultLock, LockFileIsNamedByTheCanonicalPathAndNamesItsHolder) {
  auto lock = Acquire(vault());
  ASSERT_TRUE(lock) << lock.error().text();

  // The name other processes must compute: SHA-256 of the canonical path, first 16 bytes.
  const std::string canonical = (fs::canonical(vaults_) / "vault.bin").string();
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(canonical.data(), canonical.size(), digest, &len, EVP_sha256(), nullptr), 1);
  const std::string name = util::hexOf(util::ByteView(digest, 16)) + ".lock";
  // 16 bytes make 32 hex digits, and ".lock" adds 5 characters.
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(lock->key(), lockDir() + "/" + name);

  // Masking with perms::all drops the set-id and sticky bits, leaving 0700 to compare for the
  // folder and 0600 for the file.
  EXPECT_EQ(fs::status(lockDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(lock->key()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::regex holder(R"(\{"pid":)" + std::to_string(::getpid()) +
                          R"(,"since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)");
  // regex_match has to cover the whole file, so leftovers before or after the one JSON line would
  // fail too.
  EXPECT_TRUE(std::regex_match(readFile(lock->key()), holder)) << readFile(lock->key());
  EXPECT_TRUE(heldElsewhere(lock->key()));

  lock->Release();
  // key() is still readable after Release, and the checks rely on that.
  EXPECT_FALSE(heldElsewhere(lock->key()));
  EXPECT_TRUE(fs::exists(lock->key())) << "lock files are kept";
}

TEST_F(VaultLock, EverySpellingOfOnePathSharesOneCountedLock) {
  // The folder must exist for "sub/.." to resolve, and it later serves as the working directory
  // for the relative spelling.
  fs::create_directories(vaults_ / "sub");
  fs::create_symlink(vaults_, root_ / "linkdir");
  { std::ofstream(vault("existing.bin")) << "x"; }
  fs::create_symlink(vault("existing.bin"), root_ / "linkfile");

  struct Case {
    std::string name, canonical;
    std::vector<std::string> spellings;
  } cases[] = {
      {"vault not yet created",
       vault(),
       {(root_ / "linkdir" / "vault.bin").string(), (vaults_ / "sub" / ".." / "vault.bin").string(),
        vaults_.string() + "//./vault.bin"}},
      {"existing vault",
       vault("existing.bin"),
       {(root_ / "linkfile").string(), (root_ / "linkdir" / "existing.bin").string()}},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(vaults_ / "sub");
  // From vaults/sub, "../vault.bin" names the same file as the absolute path.
  for (auto& c : cases) c.spellings.push_back("../" + fs::path(c.canonical).filename().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Acquire(c.canonical);
    ASSERT_TRUE(first) << first.error().text();
    std::vector<Lock> more;
    for (const auto& s : c.spellings) {
      auto l = Acquire(s);
      ASSERT_TRUE(l) << s << ": " << l.error().text();
      EXPECT_EQ(l->key(), first->key()) << s;
      more.push_back(std::move(*l));
    }
    // The first case has 5 handles: this one and 4 spellings. If the repeated release counted, 3
    // would remain, and the lock would already be free when the loop checks before its fourth
    // release.
    first->Release();
    first->Release();  // a second release of one handle takes nothing from the others
    for (std::size_t i = 0; i < more.size(); ++i) {
      EXPECT_TRUE(heldElsewhere(first->key())) << "released " << i + 1 << " handles";
      more[i].Release();
    }
    EXPECT_FALSE(heldElsewhere(first->key()));
  }
  fs::current_path(cwd);

  // Linux names are case-sensitive: another spelling of the letters is another file.
  auto lower = Acquire(vault("vault.bin")), upper = Acquire(vault("Vault.bin"));
  // Both locks are held at the same time, so neither name blocks the other.
  ASSERT_TRUE(lower && upper);
  EXPECT_NE(lower->key(), upper->key());
}

TEST_F(VaultLock, AnotherProcessIsRefusedAndNamed) {
  Holder other(vault());
  ASSERT_TRUE(other.acquired());

  auto lock = Acquire(vault());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(ErrBusy));
  EXPECT_EQ(lock.error().text(), "vaultlock: the vault is open in another process (pid " +
                                     std::to_string(other.pid()) + ")");

  // The holder text goes stale when the process ends, and blocks nobody.
  other.release();
  auto after = Acquire(vault());
  ASSERT_TRUE(after) << after.error().text();
}

TEST_F(VaultLock, UnreadableHolderTextGivesThePlainBusyError) {
  Holder other(vault());
  ASSERT_TRUE(other.acquired());
  // The child has created the one file in this folder, so the first entry is the lock file.
  const std::string lockFile = [&] {
    for (const auto& e : fs::directory_iterator(lockDir())) return e.path().string();
    return std::string();
  }();
  const std::string plain = ErrBusy.text();
  // The pid is quoted only when the text is a JSON object with a positive integer pid, and a
  // `since` of the wrong type spoils it as well. Member order does not matter, as the last case
  // shows.
  struct Case {
    std::string holder, want;
  } cases[] = {
      {"", plain},
      {"not json at all", plain},
      {R"({"pid":0,"since":"2024-01-01T00:00:00Z"})"
       "\n",
       plain},
      {R"({"pid":-3})"
       "\n",
       plain},
      {R"({"pid":"77"})"
       "\n",
       plain},
      {R"({"pid":7.5})"
       "\n",
       plain},
      {R"({"pid":77,"since":5})"
       "\n",
       plain},
      {R"([77])"
       "\n",
       plain},
      {R"({"since":"2024-01-01T00:00:00Z","pid":77})"
       "\n",
       plain + " (pid 77)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    // The child keeps its lock throughout, so even empty text must still lead to a refusal: the
    // lock byte decides, and the text only adds detail.
    overwriteHolder(lockFile, c.holder);
    auto lock = Acquire(vault());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(ErrBusy));
    EXPECT_EQ(lock.error().text(), c.want);
  }
}

TEST_F(VaultLock, WithoutACacheDirectoryTheLockLiesBesideTheVault) {
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  auto lock = Acquire(vault());
  ASSERT_TRUE(lock) << lock.error().text();
  // Compared with the canonical folder because the lock path is built from the resolved vault
  // path, which differs if the temporary directory is reached through a link.
  EXPECT_EQ(fs::path(lock->key()).parent_path(), fs::canonical(vaults_));
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(VaultLock, ARelativeCacheVariableIsIgnored) {
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  ::setenv("HOME", home.c_str(), 1);
  auto lock = Acquire(vault());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(fs::path(lock->key()).parent_path(), home / ".cache" / "velmora" / "locks");
}

TEST_F(VaultLock, AnUncreatableLockDirectoryIsReportedWithThePrefix) {
  { std::ofstream(root_ / "plainfile") << "x"; }
  ::setenv("XDG_CACHE_HOME", (root_ / "plainfile").c_str(), 1);
  auto lock = Acquire(vault());
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().is(ErrBusy));
  // The path in the message is the first folder that had to be made. Its parent is a regular file,
  // so mkdir fails with ENOTDIR.
  EXPECT_EQ(lock.error().text(),
            "vaultlock: mkdir " + (root_ / "plainfile" / "velmora").string() + ": Not a directory");
}

TEST_F(VaultLock, HandlesReleaseWhenDestroyedOrReassigned) {
  std::string key;
  {
    auto lock = Acquire(vault());
    ASSERT_TRUE(lock);
    // Copied out because the handles are gone by the time of the last check.
    key = lock->key();
    // `lock` is now an emptied handle that is still destroyed at the end of the block; its
    // destruction must not release what `moved` took over.
    Lock moved = std::move(*lock);
    EXPECT_TRUE(heldElsewhere(key));
    Lock other = std::move(*Acquire(vault("second.bin")));
    other = std::move(moved);  // drops the second vault's lock, keeps the first
    EXPECT_TRUE(heldElsewhere(key));
  }
  EXPECT_FALSE(heldElsewhere(key));
}

}  // namespace
}  // namespace velmora::vaultlock

namespace velmora::vaultlock {
namespace {

// The lock file's name for the vault path, as Acquire computes it.
std::string lockName(const fs::path& vaultFile) {
  // Only the parent is resolved and the file name is appended unchanged, so this matches Acquire
  // as long as the vault itself is not a link.
  const std::string canonical = (fs::canonical(vaultFile.parent_path()) / vaultFile.filename());
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest, &len, EVP_sha256(), nullptr);
  return util::hexOf(util::ByteView(digest, 16)) + ".lock";
}

// Someone who can write to the lock folder plants, under the lock's name, a link to the vault or
// a second name for it: the holder text must never truncate the vault, and the lock is refused.
TEST_F(VaultLock, APlantedLinkOrSecondNameIsRefusedAndTheVaultKept) {
  const std::string content(4096, 'v');
  const struct {
    const char* name;
    std::function<void(const fs::path& vaultFile, const fs::path& lockFile)> plant;
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& l) { fs::create_symlink(v, l); }},
      {"hard link", [](const fs::path& v, const fs::path& l) { fs::create_hard_link(v, l); }},
      {"folder", [](const fs::path&, const fs::path& l) { fs::create_directory(l); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own vault, hence its own lock name, so an entry planted by an earlier
    // case is not in the way.
    const fs::path vaultFile = vault(c.name[0] == 's'   ? "a.bin"
                                     : c.name[0] == 'h' ? "b.bin"
                                                        : "c.bin");
    { std::ofstream(vaultFile, std::ios::binary) << content; }
    fs::create_directories(lockDir());
    // The folder has to be exactly 0700 whatever the umask; otherwise Acquire could pass it over
    // and put the lock beside the vault, never meeting the planted entry.
    fs::permissions(lockDir(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path lockFile = fs::path(lockDir()) / lockName(vaultFile);
    c.plant(vaultFile, lockFile);
    auto lock = Acquire(vaultFile.string());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().text().starts_with("vaultlock: ")) << lock.error().text();
    EXPECT_EQ(readFile(vaultFile.string()), content);
  }
}

// A lock folder others may enter or write, or one another user owns, is not used: the lock lies
// beside the vault instead.
TEST_F(VaultLock, ALockFolderThatIsNotPrivatelyOursFallsBackToTheVaultFolder) {
  fs::create_directories(lockDir());
  ::chmod(lockDir().c_str(), 0777);
  // Changing the owner needs root, so the foreign-owner condition is added only then; for other
  // users the 0777 mode alone must trigger the fallback.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(lockDir().c_str(), 65534, 65534), 0);
  }
  auto lock = Acquire(vault());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(fs::path(lock->key()).parent_path(), fs::canonical(vaults_));
  // The folder has to be rejected before a lock file is created in it.
  EXPECT_TRUE(fs::is_empty(lockDir()));
}

}  // namespace
}  // namespace velmora::vaultlock
