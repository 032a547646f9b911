/*
 * Splits a URI into its parts by cutting pieces off in a fixed order: fragment, scheme, query,
 * authority, path. The pieces that get decoded go through unescape under a mode that sets which
 * characters and escapes are allowed, and one failure empties the whole result. Fragment and user
 * info are checked and then dropped. The query stays encoded until parseQuery has split it, so an
 * encoded "&" or "=" remains data.
 */
#include "desktop/detail/uri.hpp"

#include <cctype>
#include <cstdint>

namespace velmora::desktop::detail {
namespace {

// Path, UserPassword and Fragment act alike in unescape; Host and Zone add character checks, and
// QueryComponent turns "+" into a space.
enum class Mode { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// Expects a digit that isHex has accepted; other characters give a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape, for the two modes where unescape consults it.
bool hostShouldEscape(char c) {
  if (isAlnum(c)) return false;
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
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Works in two passes: the first checks the whole text, so the second can decode without bounds or
// digit checks.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" passes, "%4" at the end is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      const bool pct25 = s.substr(i, 3) == "%25";
      // A first digit below 8 means an ASCII byte. A host may escape only non-ASCII bytes and the
      // percent sign, so "%C3%A9" passes and "%41" does not.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (mode == Mode::Zone) {
        const char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may also escape a space or a character that a host may hold plainly: "%41"
        // passes, "%2F" is refused.
        if (!pct25 && v != ' ' && hostShouldEscape(v)) return std::nullopt;
      }
      i += 3;
      continue;
    }
    // Unescaped bytes from 0x80 up are let through, so a host written in raw UTF-8 is accepted.
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(s[i]) < 0x80 &&
        hostShouldEscape(s[i]))
      return std::nullopt;
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i] == '+' && mode == Mode::QueryComponent ? ' ' : s[i]);
      ++i;
    }
  }
  return out;
}

// Takes an empty text or a colon with digits. A bare ":" is valid too, and the number's range is
// not checked.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    const auto zone = host.substr(0, close).find("%25");
    // The zone follows looser escape rules, so the three pieces are decoded apart:
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and comes out as
    // "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Mode::Host);
      auto b = unescape(host.substr(zone, close - zone), Mode::Zone);
      auto c = unescape(host.substr(close), Mode::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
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
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseAuthority(std::string_view authority) {
  // The last "@" is the divider, so earlier ones belong to the user info, which is why
  // validUserinfo admits that character.
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::nullopt;
  const auto colon = userinfo.find(':');
  if (!unescape(userinfo.substr(0, colon), Mode::UserPassword)) return std::nullopt;
  if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Mode::UserPassword))
    return std::nullopt;
  return host;
}

}  // namespace

std::optional<Uri> parseUri(std::string_view raw) {
  const auto hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (!unescape(raw.substr(hash + 1), Mode::Fragment)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  // Runs after the fragment is cut, so raw control bytes in the fragment do not refuse the link.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;

  Uri u;
  std::string_view rest = raw;
  // Looks for a scheme up to the first character that one cannot hold. In "a/b:c" the slash ends
  // the search and no scheme is set; "1a:b" stops at its leading digit and is refused further down
  // for the colon in its first segment.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      for (char s : raw.substr(0, i))
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // The query goes before the authority is looked for, so a slash inside the query cannot end the
  // host.
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // With a scheme but no leading slash the rest is kept undecoded, and host and path stay empty:
    // "mailto:a?b=c" gives opaque "a" and query "b=c".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference: Go refuses a colon in its first segment.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

// Repeated keys keep their values in order, and a key without "=" gets an empty value: "a=1&a=2&b"
// gives a = 1, 2 and b = "".
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // Only the first "=" divides, so "k=a=b" has the value "a=b".
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Mode::QueryComponent);
    if (!key) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                          Mode::QueryComponent);
    if (!value) continue;
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

}  // namespace velmora::desktop::detail
