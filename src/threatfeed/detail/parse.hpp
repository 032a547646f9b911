// The pieces of feed parsing that tests and fuzzers reach directly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threatfeed/threatfeed.hpp"
#include "util/url.hpp"

namespace velmora::threatfeed::detail {

// Plain lists and hosts files: one value per line, hosts-file markers skipped.
[[nodiscard]] std::expected<std::vector<Entry>, Error> parseLines(util::ByteView body);
// The CERT Polska tab-separated table: live domains of its second column.
[[nodiscard]] std::expected<std::vector<Entry>, Error> parseCertPL(util::ByteView body);
// Drops one trailing CR, a whole-line comment, and a "#" comment after a space or tab.
[[nodiscard]] std::string_view stripComment(std::string_view line);
// What one value is: a URL, a prefix, an address or a domain; nothing when none.
[[nodiscard]] std::optional<Entry> classify(std::string_view value);

bool isSpaceRune(char32_t r) noexcept;
// Go's strings.TrimSpace.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// A tab-separated reader with Go's encoding/csv rules for LazyQuotes and any number of fields:
// quoted fields may span lines, "" is a quote, a stray quote is literal, CRLF reads as LF and
// empty lines are skipped.
class TsvReader {
 public:
  explicit TsvReader(std::string_view body) : in_(body) {}
  // The next record, or an error; at the end of the input the error "EOF".
  [[nodiscard]] std::expected<std::vector<std::string>, Error> read();

 private:
  // The next line with its LF (CRLF normalised; a final CR before the end dropped), and
  // whether the input ended.
  std::pair<std::string_view, bool> readLine();
  std::string_view in_;
  std::size_t off_ = 0;
  std::string scratch_;
};

// The canonical URL and its parsed form, for lookups that need the host too.
struct CanonicalURL {
  std::string text;
  std::string host;  // a normalised domain or an address's canonical text
};
[[nodiscard]] std::expected<CanonicalURL, Error> canonicalURL(std::string_view text);

}  // namespace velmora::threatfeed::detail
