/*
 * Parses IP addresses, CIDR prefixes and host:port texts, classifies and compares addresses, and
 * turns them back into text. An address is a 16-byte array in network order plus a family and a
 * zone; IPv4 fills the first four bytes and leaves the rest zero. The low-level parsers return
 * plain message strings, which IpAddr::parse wraps with the quoted input. IpPrefix::parse builds
 * on that and passes its result through from(), where a prefix takes its address and length. The
 * host:port functions work on text alone and never check that the host is an address.
 */
#include "util/net.hpp"

#include <algorithm>

#include "util/strfmt.hpp"

namespace velmora::util {

namespace {

Error addrError(std::string_view in, std::string_view msg) {
  return Error("ParseAddr(" + quote(in) + "): " + std::string(msg));
}

// Four decimal fields without leading zeros, each at most 255.
std::expected<std::array<std::uint8_t, 4>, std::string> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  int val = 0, digits = 0, field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return std::unexpected("IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checking after each digit also keeps val small, so a long run of digits cannot overflow
      // it.
      if (val > 255) return std::unexpected("IPv4 field has value >255");
    } else if (c == '.') {
      // The i == 0 test must come first, because s[i - 1] would otherwise read before the text.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return std::unexpected("IPv4 field must have at least one digit");
      if (field == 3) return std::unexpected("IPv4 address too long");
      out[static_cast<std::size_t>(field++)] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return std::unexpected("unexpected character");
    }
  }
  // The last field has no dot after it, so it is stored here instead of in the loop. Empty text
  // also ends here, as too short.
  if (field < 3) return std::unexpected("IPv4 address too short");
  out[3] = static_cast<std::uint8_t>(val);
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes groups from the left and remembers in ellipsis the byte offset where "::" stood, or -1
// for none. The gap is opened at the end, once the number of bytes written is known. For
// "2001:db8::1" ellipsis is 4 and i ends at 6, so n is 10: bytes 4 and 5 move to 14 and 15, and
// bytes 4 to 13 become zero.
std::expected<IpAddr, std::string> parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::unexpected("zone must be a non-empty string");
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IpAddr::from16(ip).withZone(zone);
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int d = hexDigit(s[off]);
      if (d < 0) break;
      // Refusing a fifth digit keeps acc within the 16 bits that the two stored bytes can hold.
      if (off > 3)
        return std::unexpected("each colon-separated field must have at most 4 hex digits");
      acc = acc << 4 | static_cast<std::uint32_t>(d);
    }
    if (off == 0) return std::unexpected("each colon-separated field must have at least one digit");
    // The digits before the dot were read as hex, so acc is dropped and parse4 reads the field
    // again as decimal, along with the rest of the text.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return std::unexpected(
            "embedded IPv4 address must replace the final 2 fields of the address");
      if (i + 4 > 16)
        return std::unexpected(
            "too many hex fields to fit an embedded IPv4 at the end of the address");
      auto v4 = parse4(s);
      if (!v4) return std::unexpected(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected("unexpected character, want colon");
    // A single colon at the end is an error, while a closing "::" is accepted below. This check
    // also guarantees that s[0] exists after the colon is removed.
    if (s.size() == 1) return std::unexpected("colon must be followed by more characters");
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected("multiple :: in address");
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when sixteen bytes are full but more follows, as with a ninth group.
  if (!s.empty()) return std::unexpected("trailing garbage after address");
  if (i < 16) {
    if (ellipsis < 0) return std::unexpected("address string too short");
    const int n = 16 - i;
    // Copies from the high end down, because the source and target ranges can overlap and a
    // forward copy could overwrite bytes not yet moved.
    for (int j = i - 1; j >= ellipsis; --j)
      ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::unexpected("the :: must expand to at least one field of zeros");
  }
  return IpAddr::from16(ip).withZone(zone);
}

std::uint16_t group(const std::array<std::uint8_t, 16>& a, int i) {
  return static_cast<std::uint16_t>(a[static_cast<std::size_t>(2 * i)] << 8 |
                                    a[static_cast<std::size_t>(2 * i + 1)]);
}

std::string string4(const std::uint8_t* b) {
  return sprintf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

IpAddr IpAddr::from4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  // The other twelve bytes stay zero. Equality and ordering compare the whole array, so they
  // depend on this.
  std::copy(b.begin(), b.end(), a.a_.begin());
  a.family_ = 4;
  return a;
}

IpAddr IpAddr::from16(std::array<std::uint8_t, 16> b) {
  IpAddr a;
  a.a_ = b;
  a.family_ = 6;
  return a;
}

std::expected<IpAddr, Error> IpAddr::parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      auto v4 = parse4(text);
      if (!v4) return std::unexpected(addrError(text, v4.error()));
      return from4(*v4);
    }
    if (c == ':') {
      auto v6 = parse6(text);
      if (!v6) return std::unexpected(addrError(text, v6.error()));
      return *v6;
    }
    if (c == '%') return std::unexpected(addrError(text, "missing IPv6 address"));
  }
  return std::unexpected(addrError(text, "unable to parse IP"));
}

bool IpAddr::is4In6() const noexcept {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (a_[static_cast<std::size_t>(i)] != 0) return false;
  return a_[10] == 0xff && a_[11] == 0xff;
}

IpAddr IpAddr::unmap() const {
  if (!is4In6()) return *this;
  // from4 starts from a fresh address, so a zone on the mapped form is dropped.
  return from4({a_[12], a_[13], a_[14], a_[15]});
}

IpAddr IpAddr::withZone(std::string zone) const {
  IpAddr a = *this;
  // Other families ignore the zone, so only an IPv6 address can carry one. An empty string removes
  // it.
  if (a.family_ == 6) a.zone_ = std::move(zone);
  return a;
}

Bytes IpAddr::bytes() const {
  return Bytes(a_.begin(), a_.begin() + bitLen() / 8);
}

std::string IpAddr::toString() const {
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) return string4(a_.data());
  std::string out;
  if (is4In6()) {
    out = "::ffff:" + string4(a_.data() + 12);
  } else {
    // RFC 5952: the first longest run of two or more zero groups becomes "::".
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(a_, j) == 0) ++j;
      // The strict comparison keeps the first of equally long runs. In 2001:0:0:1:0:0:0:1 the run
      // of three beats the run of two, giving "2001:0:0:1::1".
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the group after the run, which is printed in this same pass without another
        // colon. A run reaching the end leaves "::" as the last text.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      out += sprintf("%x", group(a_, i));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool IpAddr::isLoopback() const noexcept {
  const IpAddr a = unmap();
  if (a.is4()) return a.a_[0] == 127;
  if (!a.is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.a_[static_cast<std::size_t>(i)] != 0) return false;
  return a.a_[15] == 1;
}

bool IpAddr::isPrivate() const noexcept {
  const IpAddr a = unmap();
  if (a.is4())
    return a.a_[0] == 10 || (a.a_[0] == 172 && (a.a_[1] & 0xf0) == 16) ||
           (a.a_[0] == 192 && a.a_[1] == 168);
  return a.is6() && (a.a_[0] & 0xfe) == 0xfc;
}

bool IpAddr::isLinkLocalUnicast() const noexcept {
  const IpAddr a = unmap();
  if (a.is4()) return a.a_[0] == 169 && a.a_[1] == 254;
  return a.is6() && a.a_[0] == 0xfe && (a.a_[1] & 0xc0) == 0x80;
}

bool IpAddr::isLinkLocalMulticast() const noexcept {
  const IpAddr a = unmap();
  if (a.is4()) return a.a_[0] == 224 && a.a_[1] == 0 && a.a_[2] == 0;
  // Only the low four bits, the scope, are compared; the flag bits above them may be anything, so
  // ff12::1 matches too.
  return a.is6() && a.a_[0] == 0xff && (a.a_[1] & 0x0f) == 0x02;
}

bool IpAddr::isMulticast() const noexcept {
  const IpAddr a = unmap();
  if (a.is4()) return (a.a_[0] & 0xf0) == 0xe0;
  return a.is6() && a.a_[0] == 0xff;
}

bool IpAddr::isUnspecified() const noexcept {
  const IpAddr a = unmap();
  // Without this check an invalid address would pass, since all_of is true for an empty range.
  if (!a.isValid()) return false;
  return std::all_of(a.a_.begin(), a.a_.begin() + a.bitLen() / 8, [](auto b) { return b == 0; });
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  if (auto c = a.bitLen() <=> b.bitLen(); c != 0) return c;
  // Bytes are in network order, so comparing the arrays element by element gives numeric order.
  if (auto c = a.a_ <=> b.a_; c != 0) return c;
  return a.zone_.compare(b.zone_) <=> 0;
}

// ---- prefixes ----

std::expected<IpPrefix, Error> IpPrefix::parse(std::string_view text) {
  auto fail = [&](const std::string& msg) {
    return std::unexpected(Error("netip.ParsePrefix(" + quote(text) + "): " + msg));
  };
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return fail(ip.error().text());
  if (ip->is6() && !ip->zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bitsText = text.substr(slash + 1);
  // No sign, no leading zeros.
  const bool digitsOnly =
      !bitsText.empty() && bitsText.size() <= 3 &&
      std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly || (bitsText.size() > 1 && bitsText[0] == '0'))
    return fail("bad bits after slash: " + quote(bitsText));
  // At most three digits get this far, so stoi can neither throw nor overflow.
  const int bits = std::stoi(std::string(bitsText));
  if (bits > ip->bitLen()) return fail("prefix length out of range");
  return from(*ip, bits);
}

IpPrefix IpPrefix::from(const IpAddr& addr, int bits) {
  IpPrefix p;
  // A bad address or length yields the default prefix, whose bits_ of -1 makes isValid() false.
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return p;
  p.addr_ = addr.withZone("");
  p.bits_ = bits;
  return p;
}

IpPrefix IpPrefix::masked() const {
  if (!isValid()) return {};
  IpPrefix p = *this;
  const int total = addr_.bitLen();
  for (int bit = bits_; bit < total; ++bit)
    p.addr_.a_[static_cast<std::size_t>(bit / 8)] &=
        static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  return p;
}

bool IpPrefix::contains(const IpAddr& ip) const {
  // An invalid ip has bit length 0 and so never matches a valid prefix.
  if (!isValid() || !ip.zone().empty() || ip.bitLen() != addr_.bitLen()) return false;
  // Only the first bits_ bits are compared, so the prefix need not be masked first, and length 0
  // accepts every address that passed the checks above.
  for (int bit = 0; bit < bits_; ++bit) {
    const auto i = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((ip.a_[i] & mask) != (addr_.a_[i] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

// ---- host and port ----

std::expected<std::pair<std::string, std::string>, Error> splitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error("address " + std::string(hostport) + ": " + std::string(why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  // A colon was found, so the text is not empty and index 0 exists.
  if (hostport[0] == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k start past the brackets already consumed, so only stray ones are found.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // Either part may be empty, as in ":80" or "host:", and the port is not checked to be a number.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, as splitHostPort returns it; existing ones would be
  // doubled.
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace velmora::util
