/*
 * Turns the address text of a record into a scheme, an authority and a base path, or refuses it.
 * splitDestination drives the work: it trims the text, settles the scheme, cuts the authority from
 * what follows and puts each piece through a check of its own. dialedHost strips the port for the
 * loopback and numeric-host checks, and the executor calls it again before a name lookup.
 * checkPath serves both the base path found here and the path of an intent.
 */
#include <algorithm>
#include <cctype>

#include "action/action.hpp"
#include "action/detail/errors.hpp"
#include "egress/egress.hpp"
#include "util/net.hpp"
#include "util/url.hpp"

namespace velmora::action::detail {

namespace {

std::string_view trimBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

std::string_view cutAtPathStart(std::string_view s) {
  return s.substr(0, s.find_first_of("/?#"));
}

// Go's net.SplitHostPort: the host (brackets removed) or nothing when the text is no
// "host:port" pair.
std::optional<std::string> splitHost(std::string_view hp) {
  if (hp.starts_with('[')) {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // A bracketed host counts only when a colon follows directly: "[::1]:8080" gives "::1", while
    // "[::1]" alone gives nothing.
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    const std::string_view host = hp.substr(1, end - 1);
    const std::string_view port = hp.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos)
      return std::nullopt;
    return std::string(host);
  }
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (hp.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

bool isStandardIp(std::string_view h) {
  auto ip = util::IpAddr::parse(h);
  return ip.has_value();
}

// "127" and "0x7f" are numeric; an empty label and a bare "0x" are not.
bool numericLabel(std::string_view l) {
  if (l.size() > 2 && l[0] == '0' && (l[1] == 'x' || l[1] == 'X'))
    return std::all_of(l.begin() + 2, l.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return !l.empty() && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string dialedHost(std::string_view text) {
  const std::string_view cut = cutAtPathStart(text);
  // Text without a port comes back whole, so "[::1]" keeps its brackets and callers trim them
  // before parsing an address.
  if (auto h = splitHost(cut)) return *h;
  return std::string(cut);
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = util::IpAddr::parse(trimBrackets(host));
  return ip && ip->isLoopback();
}

// Refuses a host built only from numeric labels, such as "0x7f.1", unless the address parser
// accepts it. One label that is not numeric is enough to pass, as "example" is in "10.example".
bool hostNamesItself(std::string_view host) {
  if (isStandardIp(trimBrackets(host))) return true;
  std::size_t from = 0;
  for (;;) {
    const auto dot = host.find('.', from);
    const std::string_view label =
        host.substr(from, dot == std::string_view::npos ? host.npos : dot - from);
    if (!numericLabel(label)) return true;
    if (dot == std::string_view::npos) return false;
    from = dot + 1;
  }
}

bool checkPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // The length is given because the list begins with a NUL, which would otherwise end it at once.
  // "?" is not banned, so a query may pass.
  static constexpr std::string_view banned{"\0\r\n\t \\#", 7};
  return path.find_first_of(banned) == std::string_view::npos;
}

std::expected<Destination, util::Error> splitDestination(std::string_view address) {
  std::string_view s = address;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::unexpected(errNoDestination());
  // The normalised host serves only to refuse bad text; the authority kept below is the one
  // written in the record.
  const std::string host = hostmatch::Normalize(s);
  if (host.empty() || std::any_of(host.begin(), host.end(),
                                  [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return std::unexpected(errBadDestination());

  Destination d;
  std::string_view rest = s;
  if (const auto sep = s.find("://"); sep != std::string_view::npos) {
    d.scheme = std::string(s.substr(0, sep));
    std::transform(d.scheme.begin(), d.scheme.end(), d.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = s.substr(sep + 3);
  } else {
    d.scheme = "https";
  }
  if (d.scheme != "https" && !(d.scheme == "http" && isLoopback(dialedHost(rest))))
    return std::unexpected(errBadDestination());

  const auto cut = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? "" : rest.substr(cut);
  if (authority.empty() || authority.find_first_of("@ \t") != std::string_view::npos)
    return std::unexpected(errBadDestination());
  auto parsed = util::Url::parse("https://" + std::string(authority));
  // The URL parser must see the whole authority as its host, unchanged, or the two readings could
  // name different targets.
  if (!parsed || parsed->host != authority) return std::unexpected(errBadDestination());
  if (!hostNamesItself(dialedHost(authority))) return std::unexpected(errBadDestination());
  // The intent's path is appended to the base, so a "?" or "#" here would swallow it into the
  // query or fragment.
  if (tail.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(errBadDestination());
  std::string_view base = tail;
  // With one slash dropped, "/api/" and the path "/me" join as "/api/me"; a lone "/" becomes an
  // empty base.
  if (base.ends_with('/')) base.remove_suffix(1);
  if (!base.empty() && !checkPath(base)) return std::unexpected(errBadDestination());
  d.authority = std::string(authority);
  d.base = std::string(base);
  return d;
}

}  // namespace velmora::action::detail
