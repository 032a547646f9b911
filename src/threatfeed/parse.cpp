// Feed bodies into typed entries: plain lists, hosts files and the CERT Polska table.
#include <algorithm>
#include <array>

#include "threatfeed/detail/parse.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/detail/utf8.hpp"
#include "util/net.hpp"
#include "util/strfmt.hpp"

namespace velmora::threatfeed {
namespace {

// Addresses that stand in front of the name in a hosts file. They are compared as text, so another
// spelling of the same address, such as 0:0:0:0:0:0:0:1, is not a marker.
constexpr std::array<std::string_view, 5> kHostsMarkers = {"0.0.0.0", "127.0.0.1", "::", "::1",
                                                           "255.255.255.255"};

bool isHostsMarker(std::string_view s) noexcept {
  for (auto m : kHostsMarkers)
    if (s == m) return true;
  return false;
}

// The next field of Go's strings.Fields at or after `pos`; empty at the end.
std::string_view nextField(std::string_view s, std::size_t& pos) {
  // Tells whether the character at i is white space and sets len to its size in bytes, which both
  // loops below use to step over whole UTF-8 sequences.
  auto spaceAt = [&](std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      return c == ' ' || (c >= '\t' && c <= '\r');
    }
    const auto [r, n] = util::detail::decodeRune(s, i);
    // Advances at least one byte even when nothing could be decoded; a length of 0 would keep the
    // loops below on the same spot for ever.
    len = n == 0 ? 1 : n;
    return n != 0 && detail::isSpaceRune(r);
  };
  std::size_t len = 0;
  while (pos < s.size() && spaceAt(pos, len)) pos += len;
  const std::size_t start = pos;
  while (pos < s.size() && !spaceAt(pos, len)) pos += len;
  return s.substr(start, pos - start);
}

Error tooManyEntries() {
  return Error(util::sprintf("more than %zu entries", maxEntriesPerSource));
}

// One shared value, so that parseCertPL can tell the normal end of the input from a real failure
// by comparing with it.
const Error& errEOF() {
  static const Error e("EOF");
  return e;
}

}  // namespace

std::string_view String(Kind k) noexcept {
  switch (k) {
    case KindURL:
      return "url";
    case KindIP:
      return "ip";
    case KindCIDR:
      return "cidr";
    default:
      return "domain";
  }
}

namespace detail {

std::string_view stripComment(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with('#')) return {};
  for (std::size_t i = 1; i < line.size(); ++i)
    if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  return line;
}

// Tries the forms from the most to the least distinctive and returns the canonical text, or
// nothing for a value that fits none. The order matters: a URL also contains slashes, so "://" is
// looked for before '/'.
std::optional<Entry> classify(std::string_view value) {
  const std::string_view v = trimSpace(value);
  if (v.empty()) return std::nullopt;
  if (v.find("://") != std::string_view::npos) {
    auto u = NormalizeURL(v);
    if (!u) return std::nullopt;
    return Entry{KindURL, std::move(*u)};
  }
  if (v.find('/') != std::string_view::npos) {
    // A slash never makes a domain, so an unparsable prefix is nothing at all.
    auto p = util::IpPrefix::parse(v);
    if (!p) return std::nullopt;
    return Entry{KindCIDR, p->masked().toString()};
  }
  if (auto ip = util::IpAddr::parse(v)) return Entry{KindIP, ip->unmap().toString()};
  auto d = NormalizeDomain(v);
  if (!d) return std::nullopt;
  return Entry{KindDomain, std::move(*d)};
}

std::expected<std::vector<Entry>, Error> parseLines(util::ByteView body) {
  const std::string_view text = util::asChars(body);
  std::vector<Entry> out;
  // A line gives at most one entry, and the last line may lack its newline, hence the first + 1.
  // The cap has one place more than the limit because the check below runs after the push.
  out.reserve(std::min<std::size_t>(std::count(text.begin(), text.end(), '\n') + 1,
                                    maxEntriesPerSource + 1));
  // With <= the text after the last newline is handled as well; when it is empty, it yields no
  // value and is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    // Measured before the comment is removed, so a long comment counts too. A line over the limit
    // fails the whole feed, whereas a value that cannot be classified is merely skipped.
    if (raw.size() > maxLineBytes)
      return std::unexpected(Error(util::sprintf("line longer than %zu bytes", maxLineBytes)));
    const std::string_view line = stripComment(raw);
    std::size_t pos = 0;
    std::string_view value = nextField(line, pos);
    if (value.empty()) continue;
    if (isHostsMarker(value)) {
      // A marker alone is a value of its own ("0.0.0.0" is listed as an address).
      const std::string_view second = nextField(line, pos);
      if (!second.empty()) value = second;
    }
    auto e = classify(value);
    if (!e) continue;
    out.push_back(std::move(*e));
    if (out.size() > maxEntriesPerSource) return std::unexpected(tooManyEntries());
  }
  return out;
}

// Returns the next line with its newline still attached, and true once the input is used up. The
// view points into the input or into scratch_, so it has to be consumed before the next call.
std::pair<std::string_view, bool> TsvReader::readLine() {
  if (off_ >= in_.size()) return {{}, true};
  std::string_view line;
  const std::size_t nl = in_.find('\n', off_);
  if (nl == std::string_view::npos) {
    line = in_.substr(off_);
    off_ = in_.size();
    // A CR before the end of the input is dropped, as Go's reader does.
    if (line.ends_with('\r')) line.remove_suffix(1);
  } else {
    line = in_.substr(off_, nl + 1 - off_);
    off_ = nl + 1;
  }
  if (line.size() >= 2 && line[line.size() - 2] == '\r') {
    scratch_.assign(line.data(), line.size() - 2);
    scratch_ += '\n';
    line = scratch_;
  }
  return {line, false};
}

// Reads one record of tab-separated fields, which spans several lines when a quoted field contains
// newlines. The end of the input is the only error it returns.
std::expected<std::vector<std::string>, Error> TsvReader::read() {
  auto lengthNL = [](std::string_view l) -> std::size_t { return l.ends_with('\n') ? 1 : 0; };
  std::string_view line;
  for (;;) {
    auto [l, eof] = readLine();
    if (eof) return std::unexpected(errEOF());
    // A lone "\n" has size 1 and newline length 1, so it is passed over instead of becoming a
    // record with one empty field.
    if (l.size() == lengthNL(l)) continue;  // empty line
    line = l;
    break;
  }
  std::vector<std::string> fields;
  for (;;) {
    if (line.empty() || line.front() != '"') {
      const std::size_t tab = line.find('\t');
      if (tab != std::string_view::npos) {
        fields.emplace_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
        continue;
      }
      fields.emplace_back(line.substr(0, line.size() - lengthNL(line)));
      return fields;
    }
    // A quoted field, which may run over several lines.
    line.remove_prefix(1);
    std::string field;
    for (;;) {
      const std::size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        // A doubled quote inside quotes stands for one: the field "a""b" is read as a"b.
        if (line.starts_with('"')) {
          field += '"';
          line.remove_prefix(1);
        } else if (line.starts_with('\t')) {
          line.remove_prefix(1);
          fields.push_back(std::move(field));
          break;
        } else if (line.size() == lengthNL(line)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          field += '"';  // a lone quote is taken literally
        }
      } else if (!line.empty()) {
        // Copied before readLine runs, since that call may overwrite the scratch_ buffer behind
        // this view. At the end of the input readLine gives an empty view, which leads to the last
        // branch on the next round.
        field.append(line);
        line = readLine().first;
      } else {
        // The input ended inside the quotes: what was read is the field.
        fields.push_back(std::move(field));
        return fields;
      }
    }
  }
}

std::expected<std::vector<Entry>, Error> parseCertPL(util::ByteView body) {
  TsvReader r(util::asChars(body));
  auto header = r.read();
  if (!header) return std::unexpected(Error::wrap("certpl header", header.error()));
  // The name of the second column is checked because the rows are read by position; a moved column
  // would otherwise put wrong values into the base without an error.
  if (header->size() < 4 || trimSpace((*header)[1]) != "AdresDomeny")
    return std::unexpected(Error("certpl: unexpected header, the feed shape changed"));
  std::vector<Entry> out;
  for (;;) {
    auto rec = r.read();
    if (!rec) {
      if (rec.error().is(errEOF())) break;
      return std::unexpected(Error::wrap("certpl row", rec.error()));
    }
    // The fourth column holds the date a domain left the list.
    if (rec->size() < 4 || !trimSpace((*rec)[3]).empty()) continue;
    auto d = NormalizeDomain((*rec)[1]);
    if (!d) continue;
    out.push_back(Entry{KindDomain, std::move(*d)});
    // Exactly the maximum is accepted; one more entry refuses the feed instead of cutting it
    // short.
    if (out.size() > maxEntriesPerSource) return std::unexpected(tooManyEntries());
  }
  return out;
}

}  // namespace detail

std::expected<std::vector<Entry>, Error> ParseSource(const Source& src, util::ByteView body) {
  // Any other format value is read as plain lines, so a new format needs its own branch here.
  if (src.Format == FormatCertPL) return detail::parseCertPL(body);
  return detail::parseLines(body);
}

}  // namespace velmora::threatfeed
