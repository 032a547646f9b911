// URLs with the behaviour of Go's net/url that the system's address checks rely on.
//
// `Url::parse` is url.Parse: the scheme is lower-cased; "scheme:rest" without "//" is opaque;
// user info, host (with a ":port" that must be digits and IPv6 literals in brackets), path,
// raw query and fragment are split and percent-decoded where Go decodes them; control
// characters, bad escapes and bad hosts are refused with Go's texts inside
// `parse "<url>": <reason>`. `toString()` writes Go's canonical form back. Query texts follow
// url.ParseQuery / Values.Encode, and the escapes are url.QueryEscape and url.PathEscape.
// Thread safety: values and pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velmora::util {

struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  // Escaped as in a URL: "user:pa%40ss".
  [[nodiscard]] std::string toString() const;
};

// Query parameters in the order first seen; `encode` sorts by key as Go does.
class QueryValues {
 public:
  // The first value for `key`, or "" when there is none.
  [[nodiscard]] std::string get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] const std::vector<std::string>* all(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  // Overwrites every key and value and drops them, for a query that carried a secret.
  void wipe() noexcept;
  [[nodiscard]] std::string encode() const;
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::vector<std::string>>>& entries()
      const noexcept {
    return entries_;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "rest" of "scheme:rest" when rest does not start with "/"
  std::optional<Userinfo> user;
  std::string host;         // "host", "host:port", "[v6]:port", decoded
  std::string path;         // decoded
  std::string rawPath;      // the encoded path when it differs from the default encoding
  bool omitHost = false;    // "scheme:/path" without an authority
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // encoded, without "?"
  std::string fragment;     // decoded, without "#"
  std::string rawFragment;

  [[nodiscard]] static std::expected<Url, Error> parse(std::string_view raw);

  // The host without port and brackets, and the port ("" when none).
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string escapedPath() const;
  [[nodiscard]] std::string escapedFragment() const;
  // The parsed raw query; malformed pairs are skipped, as Go's URL.Query does.
  [[nodiscard]] QueryValues query() const;
  [[nodiscard]] std::string toString() const;
};

// url.ParseQuery: every well-formed pair is kept; the first error is reported.
[[nodiscard]] std::expected<QueryValues, Error> parseQuery(std::string_view query);

// url.QueryEscape: space becomes "+", everything but letters, digits and "-_.~" is escaped.
[[nodiscard]] std::string queryEscape(std::string_view s);
// url.PathEscape: escaped to sit inside one path segment ("/" becomes "%2F").
[[nodiscard]] std::string pathEscape(std::string_view s);
// Errors: `invalid URL escape "%zz"`.
[[nodiscard]] std::expected<std::string, Error> queryUnescape(std::string_view s);
[[nodiscard]] std::expected<std::string, Error> pathUnescape(std::string_view s);

}  // namespace velmora::util
