/*
 * Checks the address helpers from text to value and back: single addresses, prefixes, and
 * host:port strings. The tests are mostly tables whose rows pair an input with its expected text,
 * flags or error, and a failing row prints its input. Valid address literals go through ip(),
 * which unwraps the parse result, while the error tests call the parsers directly to read the
 * message. Error texts are compared in full, so rewording a message in the parser breaks the
 * matching row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/net.hpp"

namespace velmora::util {
namespace {

// A literal that does not parse is recorded as a test failure, but the caller still gets a default
// IpAddr, so the remaining checks run instead of dereferencing an empty result.
IpAddr ip(const std::string& s) {
  auto a = IpAddr::parse(s);
  EXPECT_TRUE(a) << s << ": " << (a ? "" : a.error().text());
  return a ? *a : IpAddr();
}

TEST(IpAddr, ParsesAndWritesCanonicalText) {
  struct Case {
    std::string in, text;
    int bits;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // the first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
  };
  for (const auto& c : cases) {
    const IpAddr a = ip(c.in);
    EXPECT_EQ(a.toString(), c.text) << c.in;
    EXPECT_EQ(a.bitLen(), c.bits) << c.in;
    EXPECT_EQ(ip(a.toString()), a) << c.in;
  }
  EXPECT_TRUE(ip("::ffff:1.2.3.4").is4In6());
  EXPECT_EQ(ip("::ffff:1.2.3.4").unmap(), ip("1.2.3.4"));
  EXPECT_EQ(ip("::1").unmap(), ip("::1"));
  EXPECT_EQ(ip("10.0.0.1").bytes(), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(IpAddr().toString(), "invalid IP");
  EXPECT_LT(ip("9.0.0.0"), ip("10.0.0.0"));
  EXPECT_LT(ip("255.255.255.255"), ip("::"));  // IPv4 sorts before IPv6
}

TEST(IpAddr, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  const std::vector<Case> cases = {
      {"", "unable to parse IP"},
      {"localhost", "unable to parse IP"},
      {"example.com", "unexpected character"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"1.2.3.256", "IPv4 field has value >255"},
      {"01.2.3.4", "IPv4 field has octet with leading zero"},
      {"1..2.3", "IPv4 field must have at least one digit"},
      {"%eth0", "missing IPv6 address"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"12345::", "each colon-separated field must have at most 4 hex digits"},
      {"1::2::3", "multiple :: in address"},
      {"1:2:3:4:5:6:7", "address string too short"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage after address"},
      {"1:2:3:4:5:6:7::8", "the :: must expand to at least one field of zeros"},
      {"1:2:3:4:1.2.3.4", "embedded IPv4 address must replace the final 2 fields of the address"},
      {"1:", "colon must be followed by more characters"},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().text(), "ParseAddr(\"" + c.in + "\"): " + c.err);
  }
}

TEST(IpAddr, AddressClasses) {
  struct Case {
    std::string in;
    bool loopback, priv, llUnicast, llMulticast, multicast, unspecified;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, false},
      {"172.16.0.1", false, true, false, false, false, false},
      {"172.31.255.255", false, true, false, false, false, false},
      {"172.32.0.1", false, false, false, false, false, false},
      {"192.168.1.1", false, true, false, false, false, false},
      {"::ffff:192.168.1.1", false, true, false, false, false, false},
      {"fc00::1", false, true, false, false, false, false},
      {"fdff::1", false, true, false, false, false, false},
      {"fe00::1", false, false, false, false, false, false},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"224.0.0.251", false, false, false, true, true, false},
      {"224.0.1.1", false, false, false, false, true, false},
      {"239.255.255.250", false, false, false, false, true, false},
      {"ff02::1", false, false, false, true, true, false},
      {"ff12::1", false, false, false, true, true, false},
      {"ff05::1", false, false, false, false, true, false},
      {"0.0.0.0", false, false, false, false, false, true},
      {"::", false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false},
      {"2001:4860::8888", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const IpAddr a = ip(c.in);
    EXPECT_EQ(a.isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.isPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.isLinkLocalUnicast(), c.llUnicast) << c.in;
    EXPECT_EQ(a.isLinkLocalMulticast(), c.llMulticast) << c.in;
    EXPECT_EQ(a.isMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.isUnspecified(), c.unspecified) << c.in;
  }
  EXPECT_FALSE(IpAddr().isUnspecified());
}

TEST(IpPrefix, ParseMaskAndContain) {
  auto p = IpPrefix::parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toString(), "10.1.2.3/8");
  EXPECT_EQ(p->masked().toString(), "10.0.0.0/8");
  EXPECT_TRUE(p->contains(ip("10.255.0.1")));
  EXPECT_FALSE(p->contains(ip("11.0.0.1")));
  EXPECT_FALSE(p->contains(ip("::ffff:10.0.0.1")));  // another family until unmapped
  EXPECT_TRUE(p->contains(ip("::ffff:10.0.0.1").unmap()));

  auto v6 = IpPrefix::parse("2001:db8:ffff::1/32");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->masked().toString(), "2001:db8::/32");
  EXPECT_TRUE(v6->contains(ip("2001:db8:1::1")));
  EXPECT_FALSE(v6->contains(ip("2001:db9::1")));
  // The address bits lie inside the /32, but an address with a zone does not match a prefix.
  EXPECT_FALSE(v6->contains(ip("2001:db8::1%eth0")));
  EXPECT_TRUE(IpPrefix::parse("0.0.0.0/0")->contains(ip("203.0.113.9")));
  // A /10 fixes the top two bits of the second byte: 64 is 01000000 and 127 is 01111111, both
  // starting with 01, while 128 is 10000000 and falls outside.
  EXPECT_TRUE(IpPrefix::parse("100.64.0.0/10")->contains(ip("100.127.255.255")));
  EXPECT_FALSE(IpPrefix::parse("100.64.0.0/10")->contains(ip("100.128.0.0")));
  // Here the mask cuts through a byte: /12 keeps the top four bits of 20 (00010100), which leaves
  // 16.
  EXPECT_EQ(IpPrefix::parse("172.20.9.9/12")->masked().toString(), "172.16.0.0/12");
  EXPECT_EQ(IpPrefix::parse("1.2.3.4/32")->masked().toString(), "1.2.3.4/32");
}

TEST(IpPrefix, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  // The length must be plain decimal digits without a leading zero before its range is looked at,
  // and the limit depends on the family: 32 for IPv4, 128 for IPv6. 1234 is refused as malformed,
  // not as out of range. A bad address keeps its own ParseAddr message inside the prefix error.
  const std::vector<Case> cases = {
      {"10.0.0.0", "no '/'"},
      {"10.0.0.0/33", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
      {"10.0.0.0/08", "bad bits after slash: \"08\""},
      {"10.0.0.0/-1", "bad bits after slash: \"-1\""},
      {"10.0.0.0/", "bad bits after slash: \"\""},
      {"10.0.0.0/1234", "bad bits after slash: \"1234\""},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"x/8", "ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::parse(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().text(), "netip.ParsePrefix(\"" + c.in + "\"): " + c.err);
  }
}

TEST(HostPort, SplitAndJoinLikeGo) {
  struct Ok {
    std::string in, host, port;
  };
  // Splitting only cuts the text and drops the brackets: an empty host or port is accepted, and a
  // port may be a name such as https.
  const std::vector<Ok> ok = {
      {"127.0.0.1:8787", "127.0.0.1", "8787"},
      {"[::1]:8443", "::1", "8443"},
      {"localhost:", "localhost", ""},
      {":80", "", "80"},
      {"example.com:https", "example.com", "https"},
  };
  for (const auto& c : ok) {
    auto r = splitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  struct Bad {
    std::string in, why;
  };
  // An IPv6 host needs brackets, because in ::1:80 nothing tells the port's colon from the
  // address's own. Brackets must also pair up and be followed directly by the port's colon.
  const std::vector<Bad> bad = {
      {"127.0.0.1", "missing port in address"},      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},      {"::1:80", "too many colons in address"},
      {"[::1]:80:90", "too many colons in address"}, {"[::1:80", "missing ']' in address"},
      {"a[b:80", "unexpected '[' in address"},       {"a]b:80", "unexpected ']' in address"},
  };
  for (const auto& c : bad) {
    auto r = splitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), "address " + c.in + ": " + c.why);
  }
  // Brackets are added for a host with colons, so that splitHostPort can take the result apart
  // again.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", "0"), "127.0.0.1:0");
}

}  // namespace
}  // namespace velmora::util
