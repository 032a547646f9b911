// The error log: `errors.log` beside the vault, one JSON line per recorded failure
// {"time","version","kind","message"}, kept below 256 KiB by trimming to its last 128 KiB.
//
// Every message is scrubbed before it is written: the content scanner's findings become
// "[redacted:<type>]", control characters go, secret-key shapes, credential assignments and home
// folders are replaced, and the text is cut at 2048 bytes. The scrubber fails closed: when the
// scanner fails, a fixed notice is written instead of the message.
//
// Thread safety: any thread may log; appending and trimming are serialised inside the process.
// Writing never reports a failure. Ownership: the log keeps its scanner for the process's life.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/scanner.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

inline constexpr std::string_view errorLogFileName = "errors.log";
inline constexpr std::size_t maxErrorMessageBytes = 2048;
inline constexpr std::size_t maxErrorKindBytes = 64;
inline constexpr std::int64_t errorLogTrimAt = 262144;
inline constexpr std::int64_t errorLogKeep = 131072;
inline constexpr std::string_view scrubFailedNotice =
    "<error text not recorded: secret filter unavailable>";

// Where records go: the vault directory joined with "errors.log". Until start-up sets it, records
// are dropped.
void setErrorLogPath(std::string path);
[[nodiscard]] std::string errorLogPath();
// Replaces the scanner (tests); by default the built-in scanner set is built on first use.
void setErrorLogScanner(std::shared_ptr<const scanner::Scanner> s);

// Records `err`'s text under `kind`; no error, no record.
void LogError(std::string_view kind, const std::optional<util::Error>& err);
// LogError that hands the error on: `return std::unexpected(LoggedError("sync", e));`.
[[nodiscard]] inline util::Error LoggedError(std::string_view kind, util::Error err) {
  LogError(kind, err);
  return err;
}
void LogEvent(std::string_view kind, std::string_view message);
// As LogEvent, followed by a path of the application's own (a file it keeps, never outside text):
// the path skips the secret filter, whose host-name rules would garble folders such as ".local",
// and only the user's home is shortened to "<home>".
void LogEventAt(std::string_view kind, std::string_view message, std::string_view ownPath);
[[nodiscard]] std::string sanitizeOwnPath(std::string_view path);

// The number of records; a missing file counts 0. Failure: "the error log is unavailable".
[[nodiscard]] std::expected<std::int64_t, util::Error> countErrorLog(const std::string& path);

// What the front end is told about the log: {"path", "count"}.
struct ErrorLogInfoDto {
  std::string path;
  std::int64_t count = 0;
  [[nodiscard]] util::Json toJson() const;
};

using RevealFn = std::function<std::expected<void, util::Error>(const std::string& path)>;
// Shows the log in the file manager through `reveal` when the file exists; a missing log is left
// alone and is no error. Otherwise `reveal`'s error.
[[nodiscard]] std::expected<void, util::Error> revealErrorLog(const std::string& path,
                                                              const RevealFn& reveal);

[[nodiscard]] std::string sanitizeKind(std::string_view kind);
[[nodiscard]] std::string sanitizeErrorText(std::string_view message);

}  // namespace velmora::desktop
