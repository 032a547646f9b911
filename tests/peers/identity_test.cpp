/*
 * Checks exact results for PIN derivation, the device identity file, device names and the names
 * given to received files. Most of the tests walk a table of cases and name the running case with
 * SCOPED_TRACE, so a failure points at its row. Tests that touch the disk work in a TempDir, and
 * their later steps often read what an earlier step left there, so statement order matters.
 * Refusals are mostly compared by their full text, so rewording a message means changing the
 * expected string here too.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "helpers.hpp"
#include "util/codec.hpp"

namespace velmora::peers {
namespace {

using namespace testing;

TEST(PairPIN, KnownAnswers) {
  std::ifstream f(std::string(VELMORA_TESTDATA) + "/pair_pin.txt");
  ASSERT_TRUE(f);
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string key, want;
    in >> key >> want;
    auto raw = util::hexDecode(key);
    ASSERT_TRUE(raw);
    auto pin = DerivePairPIN(*raw);
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(util::asChars(pin->view()), want);
    ++n;
  }
  // Without this count, a data file holding only comments would pass with nothing checked. Adding
  // a vector to the file means raising the number.
  EXPECT_EQ(n, 2);
}

TEST(PairPIN, EmptyMasterKeyIsRefused) {
  auto pin = DerivePairPIN({});
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text(), "p2p: empty master key");
}

TEST(DeviceIdentity, FileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string host;
    bool keepsID;
    std::string wantName;
    bool rewritten;
  };
  // A non-empty id is kept without checking its form, even "not-hex!". When the id has to be
  // replaced, the stored name goes with it: the "empty id" row ends up as "box", not "x". An empty
  // name or "localhost" gives way to the host name only if there is one, as the last row shows.
  const Case cases[] = {
      {"no file", std::nullopt, "box", false, "box", true},
      {"not JSON", "{oops", "box", false, "box", true},
      {"empty id", R"({"id":"","name":"x"})", "box", false, "box", true},
      {"kept as read", R"({"id":"not-hex!","name":"desk"})", "box", true, "desk", false},
      {"localhost renamed", R"({"id":"abc","name":"localhost"})", "box", true, "box", true},
      {"empty name renamed", R"({"id":"abc","name":""})", "box", true, "box", true},
      {"no host name: left alone", R"({"id":"abc","name":"localhost"})", "", true, "localhost",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "device.json";
    if (c.file) writeAll(path, *c.file);
    // The host name comes in through a callback, so the result does not depend on the machine
    // running the test.
    auto id = DeviceID(dir.str(), [&] { return c.host; });
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->Name, c.wantName);
    if (c.keepsID) {
      // The text {"id":" is 7 characters long, so the id starts at offset 7 and runs to the next
      // quote: for "abc" the quote is at 10, giving length 3. This needs rows with keepsID to have
      // a file whose first member is the id.
      EXPECT_EQ(id->ID, c.file->substr(7, c.file->find('"', 7) - 7));
    } else {
      EXPECT_EQ(id->ID.size(), 32u);
      EXPECT_TRUE(util::hexDecode(id->ID));
    }
    const std::string now = readAll(path);
    // The comparison is byte for byte, so member order and the absence of spaces are part of the
    // expected format.
    if (c.rewritten)
      EXPECT_EQ(now, R"({"id":")" + id->ID + R"(","name":")" + c.wantName + R"("})");
    else
      EXPECT_EQ(now, *c.file);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file left alone still has the mode the test's own writeAll gave it, so only a rewritten
    // one is checked for owner-only access.
    if (c.rewritten) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(listDir(dir.str()), std::vector<std::string>{"device.json"});
  }
}

TEST(DeviceIdentity, SecondReadGivesTheSameIdentity) {
  TempDir dir;
  auto a = DeviceID(dir.str(), [] { return std::string("box"); });
  // A different host name is offered on purpose: "other" would appear if the second call made a
  // new identity or renamed the first.
  auto b = DeviceID(dir.str(), [] { return std::string("other"); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_EQ(b->Name, "box");
}

TEST(DeviceName, Checked) {
  struct Case {
    std::string in;
    std::string want;  // the stored name, or the refusal
  };
  const std::string longest(64, 'x');
  // Each of these letters takes two bytes in UTF-8, so the string is 128 bytes long but exactly 64
  // characters.
  const std::string cyrillic64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "ж";
    return s;
  }();
  // Blanks at the ends are trimmed before the other rules apply, so "   " counts as empty and a
  // trailing tab is harmless, while a newline inside is refused. Invalid UTF-8 gets the same
  // refusal as control characters. The row with a null byte passes its length, since a plain
  // literal would end at the null.
  const Case cases[] = {
      {"  Kitchen laptop\t", "Kitchen laptop"},
      {"Вирн", "Вирн"},
      {longest, longest},
      {cyrillic64, cyrillic64},  // characters are counted, not bytes
      {"", "the device name is empty"},
      {"   ", "the device name is empty"},
      {longest + "x", "the device name is longer than 64 characters"},
      {cyrillic64 + "ж", "the device name is longer than 64 characters"},
      {"a\nb", "the device name contains control characters"},
      {std::string("a\0b", 3), "the device name contains control characters"},
      {"a\x7f", "the device name contains control characters"},
      {"a\xc2\x85", "the device name contains control characters"},  // U+0085
      {"evil\u202emoc", "the device name contains control characters"},
      {"bad \xff", "the device name contains control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CheckDeviceName(c.in);
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
}

TEST(DeviceName, RenameKeepsTheIdAndARefusalChangesNothing) {
  TempDir dir;
  auto before = DeviceID(dir.str(), [] { return std::string("vm"); });
  ASSERT_TRUE(before);
  const std::string path = dir / "device.json";
  auto r = RenameDevice(dir.str(), " Desk ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Desk");
  // This snapshot is compared again after the refused rename below, to show that the file did not
  // change.
  const std::string stored = readAll(path);
  EXPECT_EQ(stored, R"({"id":")" + before->ID + R"(","name":"Desk"})");
  auto after = DeviceID(dir.str(), [] { return std::string("vm"); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->Name, "Desk");

  auto refused = RenameDevice(dir.str(), "a\tb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the device name contains control characters");
  EXPECT_EQ(readAll(path), stored);
  EXPECT_EQ(listDir(dir.str()), std::vector<std::string>{"device.json"});

  TempDir fresh;  // no identity yet: one is made with the chosen name
  ASSERT_TRUE(RenameDevice(fresh.str(), "Phone"));
  // Had the rename stored nothing, this call would create the identity itself and the name would
  // be "vm".
  auto made = DeviceID(fresh.str(), [] { return std::string("vm"); });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Name, "Phone");
  EXPECT_EQ(made->ID.size(), 32u);
}

TEST(GuestPIN, SixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto pin = NewGuestPIN();
    ASSERT_TRUE(pin);
    const std::string s(util::asChars(pin->view()));
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE(c >= '0' && c <= '9') << s;
    seen.insert(s);
  }
  // Among 200 uniform draws from a million PINs, about 0.02 repeated pairs are expected, so
  // allowing up to nine repeats keeps chance failures out while still catching a stuck generator.
  EXPECT_GT(seen.size(), 190u);
}

TEST(ReceivedNames, Sanitised) {
  const std::string longStem(300, 'a');
  const std::string cyr = "\xd0\xb6";  // one two-byte character
  std::string longUTF8;
  for (int i = 0; i < 200; ++i) longUTF8 += cyr;
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: "invalid file name"
  };
  // Only the part after the last slash or backslash counts, and the dot names are refused after
  // that cut, as "a/.." shows. An invalid byte becomes one underscore each, but a three-byte
  // direction mark becomes a single one. Long names lose stem, not extension: 251 + 4 and 252 + 3
  // bytes both make 255. Some literals are split because a following letter such as "f" would be
  // read as part of the hex escape.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
      {"tab\there\x1b.txt", "tab_here_.txt"},
      {"bad\xff\xfeutf8.txt", "bad__utf8.txt"},
      {"\xd0", "_"},
      // Bidirectional marks, embeddings, overrides and isolates: "invoice<RLO>fdp.exe" would
      // show as "invoiceexe.pdf".
      {"invoice\xe2\x80\xae"
       "fdp.exe",
       "invoice_fdp.exe"},
      {"a\xe2\x80\xaa"
       "b\xe2\x80\xac"
       "c\xe2\x81\xa6"
       "d\xe2\x81\xa9"
       "e.txt",
       "a_b_c_d_e.txt"},
      {"\xe2\x80\x8e\xe2\x80\x8f"
       "x\xd8\x9c.txt",
       "__x_.txt"},
      // Right-to-left letters and the marks' neighbours are names, not controls.
      {"\xd7\xa9\xd7\x9c\xe2\x80\x8d\xe2\x81\xa5.txt",
       "\xd7\xa9\xd7\x9c\xe2\x80\x8d\xe2\x81\xa5.txt"},
      {longStem + ".txt", std::string(251, 'a') + ".txt"},
      // 400 bytes of two-byte characters: cut on a character boundary, extension kept.
      {longUTF8 + ".md", longUTF8.substr(0, 252) + ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SanitiseName(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), "invalid file name");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
      EXPECT_LE(got->size(), 255u);
    }
  }
}

TEST(ReceivedNames, FreeNames) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> sequence;
  };
  // The number goes before the last extension only. In ".profile" the whole name counts as the
  // extension, so the stem is empty and the result starts with a space.
  const Case cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {".profile", {".profile", " (1).profile"}},
      {"README", {"README", "README (1)"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.sequence) {
      const std::string p = UniquePath(dir.str(), c.name);
      EXPECT_EQ(p, dir / want);
      // Creating the file makes the name taken, which is what pushes the next call to a higher
      // number.
      writeAll(p, "x");
    }
  }
}

TEST(ReceivedNames, StoringNeverReplacesAFile) {
  TempDir dir;
  writeAll(dir / "a.txt", "old");
  writeAll(dir / "a (1).txt", "older");
  writeAll(dir / ".part1", "new");
  // Both "a.txt" and "a (1).txt" exist, so the first free number is 2. The source is gone
  // afterwards: the file is moved, not copied.
  auto stored = StoreUnique(dir / ".part1", dir.str(), "a.txt");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, dir / "a (2).txt");
  EXPECT_EQ(readAll(dir / "a.txt"), "old");
  EXPECT_EQ(readAll(dir / "a (1).txt"), "older");
  EXPECT_EQ(readAll(dir / "a (2).txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".part1"));
}

TEST(ReceivedNames, StoringIntoAMissingFolderFails) {
  TempDir dir;
  writeAll(dir / ".part1", "new");
  auto stored = StoreUnique(dir / ".part1", dir / "gone", "a.txt");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().text().find("no such file or directory"), std::string::npos)
      << stored.error().text();
  // A failed store leaves the source in place, so the received data is not lost.
  EXPECT_TRUE(std::filesystem::exists(dir / ".part1"));
}

}  // namespace
}  // namespace velmora::peers
