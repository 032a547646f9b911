// Canonical domain names and URLs, shared by feed parsing and lookups so that both meet in one
// form.
#include <idn2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

#include "threatfeed/detail/parse.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/detail/utf8.hpp"
#include "util/net.hpp"
#include "util/url.hpp"

namespace velmora::threatfeed {
namespace {

bool isLDH(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isASCII(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lower-casing (root locale); invalid UTF-8 becomes U+FFFD, which IDNA refuses later.
std::string toLower(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode st = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr,
                       &st);
  st = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(n16), u'\0');
  u_strFromUTF8WithSub(wide.data(), n16, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &st);
  if (U_FAILURE(st)) return std::string(s);
  // Lower-casing can lengthen a string ("İ" becomes two code points); one retry with the size
  // ICU asks for.
  std::u16string lower(wide.size() + 8, u'\0');
  st = U_ZERO_ERROR;
  int32_t nl = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                            static_cast<int32_t>(wide.size()), "", &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(nl), u'\0');
    st = U_ZERO_ERROR;
    nl = u_strToLower(lower.data(), nl, wide.data(), static_cast<int32_t>(wide.size()), "", &st);
  }
  if (U_FAILURE(st)) return std::string(s);
  int32_t n8 = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, lower.data(), nl, &st);
  std::string out(static_cast<std::size_t>(n8), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, lower.data(), nl, &st);
  if (U_FAILURE(st)) return std::string(s);
  return out;
}

// True when UTS #46 lookup processing would give `s` back unchanged and without error: letters,
// digits and hyphens in non-empty labels, no hyphen at an edge and none in the third and fourth
// places (which also sends every xn-- label to the full check). Spares the common case the
// conversion.
bool plainASCIIName(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
    if (!std::all_of(label.begin(), label.end(), isLDH)) return false;
    start = end + 1;
  }
  return true;
}

std::expected<std::string, Error> toASCII(const std::string& name) {
  if (plainASCIIName(name)) return name;
  // libidn2 is asked without IDN2_USE_STD3_ASCII_RULES: with that flag, version 2.3.3 drops
  // characters such as "_" instead of refusing them. The STD3 rule is applied to its output
  // instead, which also refuses what maps onto such characters (a full-width low line).
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(name.c_str()),
                                reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc == IDN2_TOO_BIG_LABEL) return std::unexpected(Error("bad label length"));
  if (rc != IDN2_OK) return std::unexpected(Error(idn2_strerror(rc)));
  std::string ascii(out);
  for (char c : ascii)
    if (!isLDH(c) && c != '.' && !(c >= 'A' && c <= 'Z'))
      return std::unexpected(Error(idn2_strerror(IDN2_DISALLOWED)));
  return ascii;
}

}  // namespace

namespace detail {

bool isSpaceRune(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && !asciiSpace(s.front()) &&
                    static_cast<unsigned char>(s.back()) < 0x80 && !asciiSpace(s.back())))
    return s;
  std::size_t b = 0;
  while (b < s.size()) {
    const auto [r, n] = util::detail::decodeRune(s, b);
    if (n == 0 || !isSpaceRune(r)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    std::size_t p = e - 1;
    while (p > b && e - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    const auto [r, n] = util::detail::decodeRune(s, p);
    if (n == 0 || p + n != e || !isSpaceRune(r)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

std::expected<CanonicalURL, Error> canonicalURL(std::string_view text) {
  auto u = util::Url::parse(trimSpace(text));
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return std::unexpected(Error("unsupported scheme"));
  const std::string hostname = u->hostname();
  if (hostname.empty()) return std::unexpected(Error("no host"));
  std::string host;
  bool v6 = false;
  if (auto ip = util::IpAddr::parse(hostname)) {
    const util::IpAddr a = ip->unmap();
    host = a.toString();
    v6 = a.is6();
  } else {
    auto d = NormalizeDomain(hostname);
    if (!d) return std::unexpected(d.error());
    host = std::move(*d);
  }
  std::string port = u->port();
  if ((u->scheme == "http" && port == "80") || (u->scheme == "https" && port == "443"))
    port.clear();
  u->host = v6 ? "[" + host + "]" : host;
  if (!port.empty()) u->host += ":" + port;
  u->user.reset();
  u->fragment.clear();
  u->rawFragment.clear();
  // push_back rather than `= "/"`, which g++ 12 misreads as an overlapping copy (-Wrestrict).
  if (u->path.empty()) u->path.push_back('/');
  return CanonicalURL{u->toString(), std::move(host)};
}

}  // namespace detail

std::expected<std::string, Error> NormalizeDomain(std::string_view name) {
  std::string lowered = toLower(name);
  std::string_view s = detail::trimSpace(lowered);
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.starts_with("*.")) s.remove_prefix(2);
  if (s.starts_with('.')) s.remove_prefix(1);
  if (s.empty() || s.size() > 253) return std::unexpected(Error("empty or oversized domain"));
  if (s.find_first_of("/:@ \t") != std::string_view::npos)
    return std::unexpected(Error("not a bare host"));

  // Over-long ASCII labels are named as such before the conversion, which would refuse them in
  // its own words.
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.size() > 63 && isASCII(label)) return std::unexpected(Error("bad label length"));
    start = end + 1;
  }

  auto converted = toASCII(std::string(s));
  if (!converted) return std::unexpected(converted.error());
  std::string ascii = std::move(*converted);
  for (char& c : ascii)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ascii.ends_with('.')) ascii.pop_back();
  if (ascii.empty()) return std::unexpected(Error("not a domain"));
  if (ascii.find('.') == std::string::npos) return std::unexpected(Error("single label"));

  for (std::size_t start = 0; start <= ascii.size();) {
    std::size_t end = ascii.find('.', start);
    if (end == std::string::npos) end = ascii.size();
    const std::string_view label = std::string_view(ascii).substr(start, end - start);
    if (label.empty() || label.size() > 63) return std::unexpected(Error("bad label length"));
    if (label.front() == '-' || label.back() == '-')
      return std::unexpected(Error("bad label edge"));
    if (!std::all_of(label.begin(), label.end(), isLDH))
      return std::unexpected(Error("bad label character"));
    start = end + 1;
  }
  return ascii;
}

std::expected<std::string, Error> NormalizeURL(std::string_view text) {
  auto c = detail::canonicalURL(text);
  if (!c) return std::unexpected(c.error());
  return std::move(c->text);
}

}  // namespace velmora::threatfeed
