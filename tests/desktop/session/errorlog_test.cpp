/*
 * Follows a failure from the logging call to the JSON line it leaves on disk, and checks the
 * scrubbing done in between. The log's path and its secret scanner are settings held outside the
 * tests, so the fixture sets both before each test and clears them afterwards. A word-matching
 * scanner stands in for real detection and makes the redactions predictable. Some tests read the
 * file back, parsed or raw; others call the sanitizer or the line counter directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/session/errorlog.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// A stand-in scanner: reports every occurrence of its words, or fails every scan.
class WordScanner final : public scanner::Scanner {
 public:
  WordScanner(std::vector<std::pair<std::string, std::string>> words, bool fail = false)
      : words_(std::move(words)), fail_(fail) {}
  // Offsets are byte positions and ranges are half open: hunter2 at the start of the input gives 0
  // to 7. The search resumes one byte after a hit, so repeated words are found too.
  scanner::ScanResult Scan(const util::Context&, util::ByteView input) const override {
    if (fail_) return std::unexpected(util::Error("scanner: detector failed"));
    const std::string_view text = util::asChars(input);
    scanner::Findings out;
    for (const auto& [word, type] : words_)
      for (auto p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1))
        out.push_back(scanner::makeFinding(type, scanner::RiskHigh, p, p + word.size()));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Start, a.End, a.Type) < std::tie(b.Start, b.End, b.Type);
    });
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> words_;
  bool fail_;
};

class ErrorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-errorlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The sub folder is not created here: the first logged record has to make it.
    path_ = dir_ + "/sub/errors.log";
    setErrorLogPath(path_);
    setErrorLogScanner(
        std::make_shared<WordScanner>(std::vector<std::pair<std::string, std::string>>{
            {"hunter2", "password"}, {"alice@example.com", "email"}, {"example.com", "domain"}}));
  }
  void TearDown() override {
    setErrorLogPath("");
    setErrorLogScanner(nullptr);
    fs::remove_all(dir_);
  }
  // A missing file gives an empty list, because the first getline fails. A line that is not
  // complete JSON makes parse throw and fails the test, so reading also proves the records whole.
  std::vector<nlohmann::json> records() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string raw() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_;
};

TEST_F(ErrorLog, RecordShapeAndKinds) {
  LogError("autolock", std::nullopt);
  EXPECT_FALSE(fs::exists(path_));

  LogError("Usage Index!", util::Error("usage index: open: damaged <file> & more"));
  LogError("sync", util::Error(""));
  // A blank kind and one without Latin letters both become "unknown", and a kind of 100 characters
  // is cut to 64. None of them suppresses the record.
  LogEvent("   ", "x");
  LogEvent("Ключ", "y");
  LogEvent(std::string(100, 'k'), "z");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 5u);
  const std::string first = raw().substr(0, raw().find('\n'));
  EXPECT_NE(first.find(R"(","version":"1.4.8","kind":"usageindex","message":"usage index: open: )"
                       R"(damaged \u003cfile\u003e \u0026 more"})"),
            std::string::npos);
  EXPECT_TRUE(first.starts_with(R"({"time":")"));
  const std::string time = recs[0]["time"];
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_EQ(recs[1]["message"], "");
  EXPECT_EQ(recs[2]["kind"], "unknown");
  EXPECT_EQ(recs[3]["kind"], "unknown");
  EXPECT_EQ(recs[4]["kind"], std::string(64, 'k'));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ErrorLog, Scrubbing) {
  struct Case {
    std::string in, want;
  };
  // The two unbroken runs fix the length boundary for key-like text: 26 characters are redacted,
  // 25 stay. A labelled value ends at the space, and the label keeps its own spelling while its
  // separator becomes an equals sign.
  const Case cases[] = {
      {"sync: login with hunter2 refused", "sync: login with [redacted:password] refused"},
      // Overlapping findings merge under the first type.
      {"mail alice@example.com now", "mail [redacted:email] now"},
      {"two\nlines\tand\x7f", "twolinesand"},
      {"key ABCDEFGHJKMNP-QRSTUVWXYZ234-56789ABCDEFGH-JKMNPQRSTUVWX used",
       "key [redacted:secret_key] used"},
      {"run ABCDEFGHJKMNPQRSTUVWXYZ234 end", "run [redacted:secret_key] end"},
      {"short ABCDEFGHJKMNPQRSTUVWXYZ23 stays", "short ABCDEFGHJKMNPQRSTUVWXYZ23 stays"},
      {"PassWord: s3cr3t! next", "PassWord=<redacted> next"},
      {R"(api_key="abc123" x)", R"(api_key=<redacted>" x)"},
      {"ПАРОЛЬ = qwerty", "ПАРОЛЬ=<redacted>"},
      {R"(open C:\Users\alice\AppData\x failed)", R"(open <home>\AppData\x failed)"},
      {"open /home/bob/.config/tessary/vault.bin", "open <home>/.config/tessary/vault.bin"},
      {"open /USERS/Carol/file", "open <home>/file"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeErrorText(c.in), c.want);
  }
}

// A path of the application's own stays readable: the secret filter's host-name rules would turn
// parts such as ".local" or a dotted folder name into a redaction mark. The text before it is
// still filtered, and the user's home is still shortened.
TEST_F(ErrorLog, OwnPathsSkipTheSecretFilter) {
  LogEventAt("device-key", "device key: kept in the 0600 file",
             "/srv/example.com/state/velmora/device-protect.key");
  LogEventAt("device-key", "hunter2 in the text",
             "/home/ann/.local/state/velmora/device-protect.key");
  LogEventAt("device-key", "no path", "");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["message"],
            "device key: kept in the 0600 file /srv/example.com/state/velmora/device-protect.key");
  EXPECT_EQ(recs[1]["message"],
            "[redacted:password] in the text <home>/.local/state/velmora/device-protect.key");
  EXPECT_EQ(recs[2]["message"], "no path");
  // The same path inside the text itself is filtered as outside text is.
  EXPECT_EQ(sanitizeErrorText("/srv/example.com/x"), "/srv/[redacted:domain]/x");
}

TEST_F(ErrorLog, LongMessagesAreCutOnACharacterBoundary) {
  EXPECT_EQ(sanitizeErrorText(std::string(5000, 'a')), std::string(2048, 'a') + "\u2026");
  // One single-byte letter before the two-byte ones puts each of those at an odd offset. The
  // 2048-byte limit then falls inside a character, so the cut moves back to 2047, and the ellipsis
  // adds 3 bytes.
  std::string accents = "a";
  while (accents.size() < 5000) accents += "\u00e9";
  const std::string cut = sanitizeErrorText(accents);
  EXPECT_EQ(cut.size(), 2047u + 3u);
  EXPECT_EQ(cut.substr(0, 2047), accents.substr(0, 2047));
}

TEST_F(ErrorLog, ScannerFailureRecordsOnlyTheNotice) {
  setErrorLogScanner(std::make_shared<WordScanner>(
      std::vector<std::pair<std::string, std::string>>{}, /*fail=*/true));
  LogError("sync", util::Error("token rejected: hunter2"));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["message"], std::string(scrubFailedNotice));
  EXPECT_EQ(raw().find("hunter2"), std::string::npos);
}

TEST_F(ErrorLog, TrimsToWholeRecordsBelowTheKeepSize) {
  fs::create_directories(dir_ + "/sub");
  {
    // The loop stops just past the trim threshold, so the next logged event has to trim. The inner
    // block closes the stream first, which flushes the lines to disk before the logger opens the
    // file.
    std::ofstream out(path_);
    const std::string line =
        R"({"time":"x","version":"1","kind":"k","message":")" + std::string(200, 'm') + "\"}\n";
    while (out.tellp() <= errorLogTrimAt) out << line;
  }
  LogEvent("sync", "last one");
  const std::string text = raw();
  EXPECT_LT(static_cast<std::int64_t>(text.size()), errorLogKeep);
  EXPECT_TRUE(text.starts_with(R"({"time":"x")"));
  const auto recs = records();
  EXPECT_EQ(recs.back()["message"], "last one");
}

TEST_F(ErrorLog, Counting) {
  EXPECT_EQ(countErrorLog(path_).value(), 0);
  fs::create_directories(dir_ + "/sub");
  std::ofstream(path_) << "{\"a\":1}\n  \t\r\n{\"b\":2}\n\n";
  EXPECT_EQ(countErrorLog(path_).value(), 2);
  // The appended record has no newline at its end and must still be counted, unlike the blank
  // lines above.
  std::ofstream(path_, std::ios::app) << "{\"c\":3}";
  EXPECT_EQ(countErrorLog(path_).value(), 3);
  auto dir = countErrorLog(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "the error log is unavailable");
}

}  // namespace
}  // namespace velmora::desktop
