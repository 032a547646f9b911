/*
 * Turns each reported failure or event into one scrubbed JSON line and appends it to the log file.
 * LogError, LogEvent and LogEventAt all end in logRecord, which copies the path, cleans the kind
 * and the message, and hands the finished line to appendErrorLog for writing and trimming. The
 * path and the scanner are guarded by configMu, the file work by errorLogMu, and the two are never
 * held together, so a slow write does not hold up a change of path or scanner. The counting and
 * revealing functions use the path their caller passes and take neither lock.
 */
#include "desktop/session/errorlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <re2/re2.h>

#include "desktop/version.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace velmora::desktop {
namespace {

std::mutex errorLogMu;  // appending and trimming; taken last, beneath every other lock
std::mutex configMu;    // the path and the scanner
std::string logPath;
std::shared_ptr<const scanner::Scanner> errorScanner;

// Hands out a shared pointer, so a scan in progress keeps its scanner alive even if
// setErrorLogScanner swaps it meanwhile. Setting a null scanner makes the next call build the
// default set.
std::shared_ptr<const scanner::Scanner> currentScanner() {
  std::lock_guard lk(configMu);
  if (!errorScanner) errorScanner = std::make_shared<scanner::ScannerSet>(scanner::New());
  return errorScanner;
}

// Two or more groups of 13 characters, with or without a hyphen between them, in capitals and
// digits without I, O, 0 and 1.
const RE2& secretKeyGroupsRe() {
  static const RE2 re("[A-HJ-NP-Z2-9]{13}(?:-?[A-HJ-NP-Z2-9]{13})+");
  return re;
}
const RE2& secretKeyRunRe() {
  static const RE2 re("[A-HJ-NP-Z2-9]{26,}");
  return re;
}
// Group 1 keeps the word while the value goes: "password: abc failed" becomes "password=<redacted>
// failed". A value may not start with "[", so "token=[redacted:x]" keeps the type the scanner
// found.
const RE2& credentialAssignRe() {
  static const RE2 re(
      R"((?i)(password|passwd|pwd|pass|token|secret|api[_-]?key|пароль|ключ|секрет)\s*[:=]\s*"?[^\s"'[]+)");
  return re;
}
const RE2& userHomeRe() {
  static const RE2 re(R"((?i)(?:[a-z]:\\users\\|/(?:home|users)/)[^\\/\s"'<>|]+)");
  return re;
}

// The minimum per length rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two
// bytes must reach. Surrogates and values above 0x10FFFF fail too.
bool validUtf8(std::string_view s) {
  static constexpr char32_t minFor[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t r = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      r = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      r = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      r = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct Span {
  std::int64_t start, end;
  std::string type;
};

// Findings arrive sorted; overlapping ones merge (touching ones stay apart) under the first type.
std::expected<std::string, util::Error> redactSecrets(std::string_view msg) {
  auto found = currentScanner()->Scan(util::Context::background(), util::asBytes(msg));
  if (!found) return std::unexpected(found.error());
  std::vector<Span> spans;
  for (const auto& f : *found) {
    // With [0,10) stored, [5,15) extends it to [0,15), while [15,20) starts a span of its own.
    if (!spans.empty() && f.Start < spans.back().end) {
      spans.back().end = std::max(spans.back().end, f.End);
    } else {
      spans.push_back({f.Start, f.End, f.Type});
    }
  }
  std::string out;
  std::int64_t pos = 0;
  const auto len = static_cast<std::int64_t>(msg.size());
  for (const auto& s : spans) {
    // Skips empty, out-of-range or backward spans, which would give substr a wrapped length or an
    // offset past the end.
    if (s.start < pos || s.end > len || s.start >= s.end) continue;
    out.append(msg.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(s.start - pos)));
    out += "[redacted:" + s.type + "]";
    pos = s.end;
  }
  out.append(msg.substr(static_cast<std::size_t>(pos)));
  return out;
}

std::string truncateBytes(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  s.resize(max);
  // The cut may split a character of up to four bytes, so at most three trailing bytes are
  // dropped. Text that was invalid earlier on loses no more than that.
  for (int i = 0; i < 3 && !validUtf8(s); ++i) s.pop_back();
  return s + "\u2026";
}

bool mkdirAll(const std::string& dir) {
  // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the empty
  // prefix before a leading slash.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure, since retrying could loop forever.
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Runs with errorLogMu held. The tail is read before the file is reopened, because O_TRUNC empties
// it. A 262200-byte file is read from offset 131128, and everything up to the first newline is
// dropped because the cut usually lands inside a record.
void trimErrorLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= errorLogTrimAt) return;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  std::string tail(static_cast<std::size_t>(errorLogKeep), '\0');
  const ssize_t n = ::pread(in, tail.data(), tail.size(), st.st_size - errorLogKeep);
  ::close(in);
  if (n <= 0) return;
  tail.resize(static_cast<std::size_t>(n));
  const auto nl = tail.find('\n');
  if (nl == std::string::npos) return;
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)writeAll(out, std::string_view(tail).substr(nl + 1));
  ::close(out);
}

void appendErrorLog(const std::string& path, std::string_view line) {
  std::lock_guard lk(errorLogMu);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !mkdirAll(path.substr(0, slash))) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = writeAll(fd, line);
  ::close(fd);
  if (!ok) return;
  trimErrorLog(path);
}

void logRecord(std::string_view kind, std::string_view message, std::string_view ownPath = {}) {
  const std::string path = errorLogPath();
  if (path.empty()) return;
  util::Json rec;
  rec["time"] = util::formatRFC3339(util::SystemClock::instance().now().utc());
  rec["version"] = std::string(Version);
  rec["kind"] = sanitizeKind(kind);
  std::string text = sanitizeErrorText(message);
  // The path is added after the message has been scrubbed and cut, so a long message cannot push
  // it out.
  if (!ownPath.empty()) text += " " + sanitizeOwnPath(ownPath);
  rec["message"] = std::move(text);
  auto line = util::jsonMarshal(rec);
  if (!line) return;
  appendErrorLog(path, *line + "\n");
}

}  // namespace

void setErrorLogPath(std::string path) {
  std::lock_guard lk(configMu);
  logPath = std::move(path);
}

std::string errorLogPath() {
  std::lock_guard lk(configMu);
  return logPath;
}

void setErrorLogScanner(std::shared_ptr<const scanner::Scanner> s) {
  std::lock_guard lk(configMu);
  errorScanner = std::move(s);
}

void LogError(std::string_view kind, const std::optional<util::Error>& err) {
  if (!err) return;
  logRecord(kind, err->text());
}

void LogEvent(std::string_view kind, std::string_view message) {
  logRecord(kind, message);
}

void LogEventAt(std::string_view kind, std::string_view message, std::string_view ownPath) {
  logRecord(kind, message, ownPath);
}

std::string sanitizeOwnPath(std::string_view path) {
  std::string s;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) s += ch;
  }
  RE2::GlobalReplace(&s, userHomeRe(), "<home>");
  return truncateBytes(std::move(s), maxErrorMessageBytes);
}

// Characters outside the allowed set are dropped, not replaced: "Usage index" becomes
// "usageindex". The size limit counts only the characters kept.
std::string sanitizeKind(std::string_view kind) {
  std::string out;
  for (char ch : kind) {
    if (out.size() >= maxErrorKindBytes) break;
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')
      out += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
  }
  return out.empty() ? "unknown" : out;
}

std::string sanitizeErrorText(std::string_view message) {
  if (message.empty()) return {};
  // The order matters: control characters go before the patterns run, so a key broken by a newline
  // is joined and still matches, and the cut comes last, so it cannot shorten a secret below the
  // length a pattern needs.
  auto redacted = redactSecrets(message);
  if (!redacted) return std::string(scrubFailedNotice);
  std::string s;
  for (char ch : *redacted) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) s += ch;
  }
  RE2::GlobalReplace(&s, secretKeyGroupsRe(), "[redacted:secret_key]");
  RE2::GlobalReplace(&s, secretKeyRunRe(), "[redacted:secret_key]");
  if (!s.empty()) RE2::GlobalReplace(&s, credentialAssignRe(), "\\1=<redacted>");
  RE2::GlobalReplace(&s, userHomeRe(), "<home>");
  return truncateBytes(std::move(s), maxErrorMessageBytes);
}

util::Json ErrorLogInfoDto::toJson() const {
  return util::Json{{"path", path}, {"count", count}};
}

std::expected<void, util::Error> revealErrorLog(const std::string& path, const RevealFn& reveal) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return reveal(path);
}

std::expected<std::int64_t, util::Error> countErrorLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(util::Error("the error log is unavailable"));
  }
  std::int64_t count = 0;
  // Carried across reads, so a line spanning two buffers counts once. Blank lines do not count and
  // an unterminated last line does: "a\n \nb" gives 2.
  bool content = false;
  char buf[32768];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(util::Error("the error log is unavailable"));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (content) ++count;
        content = false;
      } else if (c != '\t' && c != '\r' && c != ' ') {
        content = true;
      }
    }
  }
  ::close(fd);
  if (content) ++count;
  return count;
}

}  // namespace velmora::desktop
