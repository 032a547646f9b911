/*
 * Runs the platform layer against real files, child processes and environment variables. The
 * fixture names are aliases of Scratch, so those tests share one pattern: a fresh folder under
 * /tmp and variables changed through setEnv, both undone in TearDown. The opening tests put a
 * shell script first on PATH, let it append its arguments to a log and poll that log, because the
 * script may still be running when the call returns. Most failure cases compare the complete
 * message, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// A private scratch folder and environment variables restored afterwards.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velmora-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again, not left as an empty string.
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Change variables through this, with nullptr to unset. Only the first change of a name saves
  // the old value, so a test that sets XDG_CONFIG_HOME twice still gets back the value from before
  // the test.
  void setEnv(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The value is copied at once because the pointer from getenv may go stale after the next
      // setenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  static void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so a script is complete before
    // anything runs it. The chmod that follows gives the exact mode whatever the umask is.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

using Dirs = Scratch;

TEST_F(Dirs, XdgVariablesWinOnlyWhenAbsolute) {
  setEnv("HOME", dir_.c_str());
  setEnv("XDG_CONFIG_HOME", "relative/cfg");
  setEnv("XDG_CACHE_HOME", (dir_ + "/cache").c_str());
  // The relative value is ignored and the default below HOME is used, while the absolute cache
  // path is taken as it is.
  EXPECT_EQ(configDir().value(), dir_ + "/.config");
  EXPECT_EQ(cacheDir().value(), dir_ + "/cache");
  setEnv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str());
  EXPECT_EQ(configDir().value(), dir_ + "/cfg");
}

TEST_F(Dirs, DownloadsFolder) {
  setEnv("HOME", dir_.c_str());
  // Without this variable, user-dirs.dirs is read from .config below the scratch home. The umask
  // is then fixed so that the expected modes do not depend on the shell running the test.
  setEnv("XDG_CONFIG_HOME", nullptr);
  ::umask(022);
  EXPECT_EQ(downloadsDir().value(), dir_ + "/Downloads");
  EXPECT_EQ(modeOf(dir_ + "/Downloads"), 0755u);

  // The entry needs its comment line skipped, $HOME expanded and the space kept. Its two missing
  // folder levels must both be created.
  write(dir_ + "/.config/user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/In coming/x\"\n");
  EXPECT_EQ(downloadsDir().value(), dir_ + "/In coming/x");
  EXPECT_EQ(modeOf(dir_ + "/In coming"), 0755u);
}

TEST_F(Dirs, DownloadsFallsBackToHomeWhenItCannotBeCreated) {
  setEnv("HOME", dir_.c_str());
  setEnv("XDG_CONFIG_HOME", nullptr);
  // A regular file already holds the name, so no folder can be made there and the home folder
  // itself is returned.
  write(dir_ + "/Downloads", "a file in the way");
  EXPECT_EQ(downloadsDir().value(), dir_);
}

using Power = Scratch;

TEST_F(Power, DeviceFormFromPowerSupplies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string want;
  };
  // A battery whose scope is Device belongs to a peripheral and does not count. One with scope
  // System, or with no scope file, makes the machine a laptop.
  const Case cases[] = {
      {"no supplies at all", {}, "desktop"},
      {"mains only", {{"AC/type", "Mains\n"}}, "desktop"},
      {"mouse battery",
       {{"AC/type", "Mains\n"}, {"hid-mouse/type", "Battery\n"}, {"hid-mouse/scope", "Device\n"}},
       "desktop"},
      {"system battery", {{"AC/type", "Mains\n"}, {"BAT0/type", "Battery\n"}}, "laptop"},
      {"system scope", {{"BAT1/type", "Battery\n"}, {"BAT1/scope", "System\n"}}, "laptop"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered folder, so supplies of an earlier case cannot affect a later
    // one.
    const fs::path root = fs::path(dir_) / std::to_string(n++);
    fs::create_directories(root);
    for (const auto& [rel, text] : c.files) write(root / rel, text);
    EXPECT_EQ(deviceForm(root), c.want);
  }
  // A folder that does not exist gives an empty string, unlike an existing empty one, which gives
  // "desktop".
  EXPECT_EQ(deviceForm(dir_ + "/missing"), "");
}

TEST(Disk, FreeBytes) {
  auto free = diskFreeBytes("/tmp");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  auto missing = diskFreeBytes("/nonexistent/velmora");
  ASSERT_FALSE(missing);
  // The message is built from the failed call, the path and the system's reason.
  EXPECT_EQ(missing.error().text(), "statfs /nonexistent/velmora: No such file or directory");
}

using Open = Scratch;

// A stand-in xdg-open on PATH records what it was asked to open.
TEST_F(Open, LaunchersAreRevealedNotRun) {
  const std::string bin = dir_ + "/bin", log = dir_ + "/opened";
  // Each argument goes on its own line, so a path with a space stays one entry and an extra
  // argument would show up as an additional line.
  write(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n", 0755);
  // The scratch folder comes first so that the script is found before an installed xdg-open.
  setEnv("PATH", (bin + ":/usr/bin:/bin").c_str());
  setEnv("DBUS_SESSION_BUS_ADDRESS", nullptr);

  const std::string files = dir_ + "/files";
  write(files + "/report.pdf", "%PDF");
  write(files + "/tool", "#!/bin/sh\n", 0755);
  // This file has mode 0644, so only its extension, matched without regard to case, marks it as
  // launchable. The tool above has no extension and counts because of its executable bits.
  write(files + "/Run Me.DESKTOP", "[Desktop Entry]\n");
  EXPECT_TRUE(isLaunchable(files + "/tool"));
  EXPECT_TRUE(isLaunchable(files + "/Run Me.DESKTOP"));
  EXPECT_FALSE(isLaunchable(files + "/report.pdf"));
  // Folders carry execute bits too, yet must not count as programs.
  EXPECT_FALSE(isLaunchable(files));

  auto countLines = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  // Polls for at most 500 rounds of 10 ms, about five seconds. On timeout it returns what has
  // arrived, so the comparison fails and prints the lines.
  auto waitLines = [&](std::size_t n) {
    for (int i = 0; i < 500 && countLines().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return countLines();
  };
  ASSERT_TRUE(openWithSystem(files + "/report.pdf"));
  // Each open starts a separate process. Waiting for its line before the next one keeps the log in
  // call order.
  waitLines(1);
  ASSERT_TRUE(openWithSystem(files + "/tool"));
  waitLines(2);
  ASSERT_TRUE(openWithSystem(files + "/Run Me.DESKTOP"));
  EXPECT_EQ(waitLines(3), (std::vector<std::string>{files + "/report.pdf", files, files}));

  // A leading dash would make xdg-open read the address as an option.
  auto bad = openExternalURL("--help");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open: invalid address");
}

// Files from peers: what opens and what is only shown in its folder, by name and content.
TEST_F(Open, ReceivedFilesOpenOnlyAsDocuments) {
  const std::string files = dir_ + "/received";
  // The explicit lengths here are needed because the literals contain zero bytes, at which a plain
  // C string constructor would stop.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 24);
  const std::string zip("PK\x03\x04\x14\0\0\0\x08\0", 10);
  // The literal is split because the E of ELF is a hex digit and would otherwise become part of
  // the \x7f escape.
  const std::string elf(
      "\x7f"
      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0",
      20);
  const std::string exe("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16);
  struct Case {
    const char* name;
    std::string content;
    bool opens;
    int mode = 0600;
  };
  // Name and content must both fit: an ELF body under a .pdf name is refused, and so is a zip
  // under its own name. HTML and SVG are refused although their content matches their names.
  const Case cases[] = {
      {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", true},
      {"notes.txt", "shopping list\nmilk\n", true},
      {"table.csv", "name,amount\nrent,900\n", true},
      {"photo.png", png, true},
      {"setup.exe", exe, false},
      {"tool.jar", zip, false},
      {"archive.zip", zip, false},
      {"install.sh", "#!/bin/sh\nrm -rf ~\n", false},
      {"page.html", "<!DOCTYPE html><html><script>alert(1)</script></html>", false},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", false},
      {"Run Me.desktop", "[Desktop Entry]\nExec=sh\n", false},
      {"report.pdf.elf", elf, false},
      {"invoice.pdf", elf, false},  // a program dressed as a document
      {"holiday.png", "<html><body>hi</body></html>", false},
      {"mystery.qqq", std::string("\x01\x02\x03\x04\x05\xfe", 6), false},
      {"blob.pdf", std::string("\x01\x02\x03\x04\x05\xfe", 6), false},  // content unknown
      {"empty.txt", "", false},
      {"report2.pdf", "%PDF-1.4\n", false, 0700},  // executable bits: never opened
  };
  for (const auto& c : cases) {
    write(files + "/" + c.name, c.content, c.mode);
    EXPECT_EQ(isOpenableDocument(files + "/" + c.name), c.opens) << c.name;
  }
  EXPECT_FALSE(isOpenableDocument(files));
  EXPECT_FALSE(isOpenableDocument(files + "/missing.pdf"));
  ::symlink((files + "/report.pdf").c_str(), (files + "/link.pdf").c_str());
  // The link is refused even though its target is accepted on its own.
  EXPECT_FALSE(isOpenableDocument(files + "/link.pdf"));

  // A stand-in xdg-open records the call: the document itself, or the folder of the rest.
  const std::string bin = dir_ + "/bin", log = dir_ + "/opened";
  write(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n", 0755);
  setEnv("PATH", (bin + ":/usr/bin:/bin").c_str());
  setEnv("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ASSERT_TRUE(openReceivedFile(files + "/report.pdf"));
  // A refused file is still a successful call: its folder is opened instead.
  ASSERT_TRUE(openReceivedFile(files + "/setup.exe"));
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The two launches were not waited for in turn, so their lines may come in either order. Sorting
  // puts the folder first because its path is a prefix of the other.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{files, files + "/report.pdf"}));
}

TEST_F(Open, MissingProgramIsReported) {
  // The scratch folder is the whole PATH and holds no xdg-open.
  setEnv("PATH", dir_.c_str());
  auto r = openExternalURL("https://example.org/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: xdg-open: No such file or directory");
}

using Instance = Scratch;

TEST_F(Instance, RuntimeDirMustBePrivate) {
  ::chmod(dir_.c_str(), 0755);
  setEnv("XDG_RUNTIME_DIR", dir_.c_str());
  auto shared = runtimeDir();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text(),
            "single instance: " + dir_ + " is not a private folder of this user");
  // Passing the folder explicitly does not bypass the check; it fails with the same text as
  // runtimeDir.
  auto si = SingleInstance::acquire("app", {"velmora"}, nullptr, dir_);
  ASSERT_FALSE(si);
  EXPECT_EQ(si.error().text(), shared.error().text());

  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(runtimeDir().value(), dir_);
}

TEST_F(Instance, SecondLaunchHandsOverItsArguments) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  auto first = SingleInstance::acquire(
      "com.example.app", {"velmora"},
      [&](auto args) {
        // The handler may run on another thread, so the list is guarded and the waiting test is
        // notified.
        std::lock_guard lk(mu);
        got.push_back(std::move(args));
        cv.notify_all();
      },
      dir_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_EQ(modeOf(dir_ + "/com.example.app.sock") & 0777, 0600u);

  // Spaces and quotes in the last argument show that the four strings arrive separate and
  // unchanged.
  const std::vector<std::string> args{"velmora", "--module", "--control-file", "/tmp/c \"x\".json"};
  auto second = SingleInstance::acquire("com.example.app", args, nullptr, dir_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::HandedOver);
  {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a handler that ran earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), args);
  }

  // Once the first process is gone, the next launch takes over despite the leftover files.
  first->reset();
  second->reset();
  auto third = SingleInstance::acquire("com.example.app", {"velmora"}, nullptr, dir_);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);

  // The identifier becomes part of the socket file name, so one with a path separator is refused.
  auto bad = SingleInstance::acquire("../x", {"velmora"}, nullptr, dir_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "single instance: invalid identifier");
}

}  // namespace
}  // namespace velmora::platform
