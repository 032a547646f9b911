/*
 * Splits URL text into parts, decodes them, and joins parts back into text, with percent-escaping
 * that depends on the part. Url::parse cuts off the fragment, then parseNoFragment takes scheme,
 * query, authority and path off the rest in that order, because a delimiter means something
 * different once an earlier one has been found. Path and fragment are stored decoded, with the raw
 * form beside them when the default escaping would not give it back; toString() uses the raw form
 * while it still matches. The query stays raw until query() splits it.
 */
#include "util/url.hpp"

#include <algorithm>

#include "util/bytes.hpp"
#include "util/net.hpp"
#include "util/strfmt.hpp"

namespace velmora::util {

namespace {

// Selects the set of bytes that escape() encodes and unescape() accepts, since a delimiter in one
// part is plain text in another.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// RFC 3986 as Go reads it: which bytes must be escaped in each part.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // What this list does not name falls through to the general rules, which let '-', '_', '.' and
  // '~' pass and require escaping for '/', '?' and '@' here.
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A part escapes what would end or split it: '?' would end a path, and '/' would split a
      // segment, so "a/b" becomes "a%2Fb" as a segment and stays as it is in a path.
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes '+', which is unambiguous because a real '+' is escaped in this mode: "a
    // b+c" gives "a+b%2Bc".
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Works in two passes. The first rejects malformed or forbidden escapes, so the second can read
// two characters after a '%' without checking bounds.
std::expected<std::string, Error> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return std::unexpected(Error("invalid URL escape " + quote(s.substr(i, 3))));
      // In a host, escapes may only stand for non-ASCII bytes, apart from the "%25" of a zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return std::unexpected(Error("invalid URL escape " + quote(s.substr(i, 3))));
      // A zone may escape a space, a '%' and whatever a host may hold unescaped: "%20" passes,
      // "%2F" does not.
      if (mode == Mode::Zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host))
          return std::unexpected(Error("invalid URL escape " + quote(s.substr(i, 3))));
      }
      i += 3;
    } else {
      // Raw bytes from 0x80 up pass; an ASCII byte that a host must escape, such as a space, is
      // refused.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
        return std::unexpected(
            Error("invalid character " + quote(s.substr(i, 1)) + " in host name"));
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A raw form is kept only when it decodes to the same text and needs nothing escaped.
bool validEncoded(std::string_view s, Mode mode) {
  // The listed characters pass in any mode, as a writer may leave them raw. '%' passes without a
  // look at its digits, which the callers leave to unescape().
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// port includes its colon; an empty text and a lone ":" both pass.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// Returns {scheme, rest}; no scheme when the text does not start with one.
std::expected<std::pair<std::string_view, std::string_view>, Error> getScheme(
    std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    // These may continue a scheme but not start one: "1a:b" has no scheme. A character outside
    // both sets ends the search, so in "a/b:c" the colon is not reached.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

// Returns the decoded host with its port, and with the brackets round an IPv6 address, so that
// hostname() and port() can split it later.
std::expected<std::string, Error> parseHost(std::string_view host) {
  const auto open = host.rfind('[');
  if (open != std::string_view::npos && open > 0)
    return std::unexpected(Error("invalid IP-literal"));
  if (open == 0) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return std::unexpected(Error("invalid port " + quote(colonPort) + " after host"));
    // Brackets hold an IPv6 address, with an RFC 6874 zone written as "%25zone"; the zone may
    // escape almost anything, the address only non-ASCII bytes.
    const std::string_view literal = host.substr(1, close - 1);
    std::string decoded;
    // "fe80::1%25eth0" splits before "%25"; the zone part keeps it and decodes to "%eth0", so
    // IpAddr::parse sees "fe80::1%eth0".
    if (const auto zone = literal.find("%25"); zone != std::string_view::npos) {
      auto addrPart = unescape(literal.substr(0, zone), Mode::Host);
      if (!addrPart) return std::unexpected(addrPart.error());
      auto zonePart = unescape(literal.substr(zone), Mode::Zone);
      if (!zonePart) return std::unexpected(zonePart.error());
      decoded = *addrPart + *zonePart;
    } else {
      auto h = unescape(literal, Mode::Host);
      if (!h) return std::unexpected(h.error());
      decoded = std::move(*h);
    }
    auto addr = IpAddr::parse(decoded);
    if (!addr) return std::unexpected(Error("invalid host: " + addr.error().text()));
    if (addr->is4()) return std::unexpected(Error("invalid IP-literal"));
    return "[" + decoded + "]" + std::string(colonPort);
  }
  // Without brackets everything after the first colon is the port, so "a:b:80" is refused.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return std::unexpected(Error("invalid port " + quote(colonPort) + " after host"));
  }
  return unescape(host, Mode::Host);
}

// Looks for the last colon and takes what follows as a port when it is digits or nothing:
// "[::1]:80" gives "::1" and "80", while in "[::1]" the tail "1]" is no port.
std::pair<std::string, std::string> splitHostPortLoose(std::string_view hostport) {
  std::string_view host = hostport, port;
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

std::expected<void, Error> parseAuthority(std::string_view authority, Url& u) {
  // The last '@' ends the userinfo, so "a@b@h" has user "a@b" and host "h". The host is parsed
  // first, and its error wins over one in the userinfo.
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return std::unexpected(Error("net/url: invalid userinfo"));
  Userinfo user;
  // The first colon splits, so a password may contain more of them.
  const auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return std::unexpected(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return std::unexpected(pass.error());
    user.password = std::move(*pass);
    // Tells "u:@h", an empty password, from "u@h", none.
    user.passwordSet = true;
  }
  u.user = std::move(user);
  return {};
}

std::expected<void, Error> setPath(Url& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would be written back without the escape, so the raw form is
  // kept. For "/a%20b" the default escaping gives the same text and rawPath stays empty.
  u.rawPath = escape(u.path, Mode::Path) == p ? std::string() : std::string(p);
  return {};
}

std::expected<Url, Error> parseNoFragment(std::string_view raw) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(Error("net/url: invalid control character in URL"));
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sr = getScheme(raw);
  if (!sr) return std::unexpected(sr.error());
  auto [scheme, rest] = *sr;
  u.scheme = std::string(scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  // A lone '?' at the end leaves no query text, so a flag records it for toString().
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:x, otpauth:...).
      u.opaque = std::string(rest);
      // The query was split off above, so "mailto:x?subject=y" keeps its query apart from the
      // opaque part.
      return u;
    }
    // "cache_object:foo/bar" must not pass for a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, u); !r) return std::unexpected(r.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }
  if (auto r = setPath(u, rest); !r) return std::unexpected(r.error());
  return u;
}

std::expected<void, Error> parseQueryInto(QueryValues& out, std::string_view query);

Error urlError(std::string_view url, const Error& cause) {
  return Error::wrapText("parse " + quote(url) + ": " + cause.text(), cause);
}

}  // namespace

std::string Userinfo::toString() const {
  std::string out = escape(username, Mode::UserPassword);
  if (passwordSet) out += ":" + escape(password, Mode::UserPassword);
  return out;
}

std::expected<Url, Error> Url::parse(std::string_view raw) {
  // The fragment goes first, so that '?', ':' or '/' inside it are not taken for delimiters.
  const auto hash = raw.find('#');
  const std::string_view noFrag = raw.substr(0, hash);
  auto u = parseNoFragment(noFrag);
  if (!u) return std::unexpected(urlError(noFrag, u.error()));
  if (hash == std::string_view::npos) return u;
  const std::string_view f = raw.substr(hash + 1);
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return std::unexpected(urlError(raw, frag.error()));
  u->fragment = std::move(*frag);
  u->rawFragment = escape(u->fragment, Mode::Fragment) == f ? std::string() : std::string(f);
  return u;
}

std::string Url::hostname() const {
  return splitHostPortLoose(host).first;
}

std::string Url::port() const {
  return splitHostPortLoose(host).second;
}

std::string Url::escapedPath() const {
  // The fields can change after parsing, so the raw form counts only if it still decodes to path.
  // "/[a]" is returned as written, where escape() would give "/%5Ba%5D".
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  // The whole-path "*" would otherwise come out as "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

// Errors are dropped and the readable pairs kept: "a=1&b=%zz&c=3" gives a and c. parseQuery()
// fails on the same text.
QueryValues Url::query() const {
  QueryValues v;
  (void)parseQueryInto(v, rawQuery);
  return v;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) out += user->toString() + "@";
        if (!host.empty()) out += escape(host, Mode::Host);
      }
    }
    const std::string p = escapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedFragment();
  return out;
}

// ---- queries ----

std::string QueryValues::get(std::string_view key) const {
  // A missing key and an empty first value both give "", which has() tells apart.
  const auto* v = all(key);
  return v != nullptr && !v->empty() ? v->front() : std::string();
}

bool QueryValues::has(std::string_view key) const {
  return all(key) != nullptr;
}

// Points into entries_, so a later add(), set() or wipe() may invalidate it.
const std::vector<std::string>* QueryValues::all(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// Searching first keeps one entry per key, which all() and set() depend on, as they stop at the
// first match.
void QueryValues::add(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

void QueryValues::set(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = {std::move(value)};
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

void QueryValues::wipe() noexcept {
  for (auto& [k, vs] : entries_) {
    // Qualified because the member wipe() hides the function.
    util::wipe(k);
    for (auto& v : vs) util::wipe(v);
  }
  entries_.clear();
}

// Sorts pointers, which leaves entries_ in insertion order and copies no text. Keys come out in
// order, the values of one key as added: b=2, a=1, b=1 gives "a=1&b=2&b=1".
std::string QueryValues::encode() const {
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    const std::string key = queryEscape(e->first);
    for (const auto& v : e->second) {
      if (!out.empty()) out += '&';
      out += key + "=" + queryEscape(v);
    }
  }
  return out;
}

namespace {

// Goes on after a bad pair and returns the first error at the end, so out holds the good pairs
// even on failure.
std::expected<void, Error> parseQueryInto(QueryValues& out, std::string_view query) {
  std::optional<Error> first;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // The first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Mode::QueryComponent);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                          Mode::QueryComponent);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out.add(std::move(*key), std::move(*value));
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace

std::expected<QueryValues, Error> parseQuery(std::string_view query) {
  QueryValues v;
  if (auto r = parseQueryInto(v, query); !r) return std::unexpected(r.error());
  return v;
}

std::string queryEscape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}

// Writes '/' as %2F and a space as %20, where queryEscape() writes '+'.
std::string pathEscape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}

std::expected<std::string, Error> queryUnescape(std::string_view s) {
  return unescape(s, Mode::QueryComponent);
}

// Leaves '+' as it is, unlike queryUnescape().
std::expected<std::string, Error> pathUnescape(std::string_view s) {
  return unescape(s, Mode::PathSegment);
}

}  // namespace velmora::util
