// Feed parsing and normalisation: the line rules, the tab-separated reader, domain and URL forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "threatfeed/detail/parse.hpp"
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

using detail::classify;
using detail::parseCertPL;
using detail::parseLines;

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. After a failure it hands back an empty list, so the caller's own comparison still runs.
std::vector<Entry> lines(std::string_view body) {
  auto r = parseLines(util::asBytes(body));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::vector<Entry>{};
}

// Order of steps shows in the results: a trailing dot goes before a leading "*." is looked for, so
// "*." shrinks to "*" and is refused. Characters are mapped before they are checked, which turns
// the full-width low line into "_" and fails it. A label may have 63 characters but not 64. A
// dotted IPv4 address passes unchanged, so a caller that must tell addresses from names has to
// test for an address first.
TEST(NormalizeDomain, CanonicalFormsAndRefusals) {
  struct Case {
    std::string in;
    std::string want;  // the result, or the error text after "!"
  };
  const Case cases[] = {
      {"*.Example.COM.", "example.com"},
      {"  Example.com  ", "example.com"},
      {".example.com", "example.com"},
      {"Bücher.de", "xn--bcher-kva.de"},
      {"ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      // Non-transitional: the sharp s and the final sigma stay letters of their own.
      {"straße.de", "xn--strae-oqa.de"},
      {"a\u3002example.com", "a.example.com"},  // the ideographic full stop separates labels
      {"1.2.3.4", "1.2.3.4"},
      {"localhost", "!single label"},
      {"", "!empty or oversized domain"},
      {".", "!empty or oversized domain"},
      {"*.", "!string contains a disallowed character"},  // "*" is left once the dot goes
      {std::string(254, 'a'), "!empty or oversized domain"},
      {"example.com/path", "!not a bare host"},
      {"user@example.com", "!not a bare host"},
      {"example.com:443", "!not a bare host"},
      {"a b.com", "!not a bare host"},
      {std::string(64, 'a') + ".com", "!bad label length"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {"a..example.com", "!bad label length"},
      {"ex_ample.com", "!string contains a disallowed character"},
      {"a\uff3fb.com", "!string contains a disallowed character"},  // full-width low line
      {"a!b.com", "!string contains a disallowed character"},
      {"-abc.example", "!string start/ends with forbidden hyphen"},
      {"abc-.example", "!string start/ends with forbidden hyphen"},
      {"ab--cd.example", "!string contains forbidden two hyphens pattern"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDomain(c.in);
    if (c.want.starts_with('!')) {
      // The value is streamed only when the assertion fails, which is exactly when there is a
      // value to read.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// A port is dropped only when it is the default of the URL's own scheme: 80 goes from http but
// stays on https, and 443 stays on http. User info and fragment are removed, the query is kept,
// and an empty path becomes "/". Existing escapes such as %7E are left alone while a raw space
// becomes %20. Host refusals carry the same texts as NormalizeDomain.
TEST(NormalizeURL, CanonicalFormsAndRefusals) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"HTTPS://user:pw@Example.COM:443", "https://example.com/"},
      {"http://example.com:8080/a?b=1#c", "http://example.com:8080/a?b=1"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:80/x", "https://example.com:80/x"},
      {"http://[::ffff:1.2.3.4]/x", "http://1.2.3.4/x"},
      {"http://[2001:DB8::1]:443/", "http://[2001:db8::1]:443/"},
      {"  http://Bücher.de/a b  ", "http://xn--bcher-kva.de/a%20b"},
      {"http://example.com/%7Euser?q=%20", "http://example.com/%7Euser?q=%20"},
      {"ftp://example.com/", "!unsupported scheme"},
      {"http:///path", "!no host"},
      {"http://localhost/", "!single label"},
      {"http://ex_ample.com/", "!string contains a disallowed character"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeURL(c.in);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // A parse error comes back as the parser wrote it.
  auto bad = NormalizeURL("http://exa mple.com/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("parse "));
}

TEST(Classify, EachKindAndWhatIsNothing) {
  struct Case {
    std::string in;
    std::optional<Entry> want;
  };
  const Case cases[] = {
      {"10.1.2.3/8", Entry{KindCIDR, "10.0.0.0/8"}},
      {"2001:db8::1/32", Entry{KindCIDR, "2001:db8::/32"}},
      {"example.com/path", std::nullopt},
      {"1.2.3.4", Entry{KindIP, "1.2.3.4"}},
      {"::ffff:1.2.3.4", Entry{KindIP, "1.2.3.4"}},
      {"2001:DB8::1", Entry{KindIP, "2001:db8::1"}},
      {"https://Evil.example/login#x", Entry{KindURL, "https://evil.example/login"}},
      {"ftp://evil.example/", std::nullopt},
      {"Evil.Example", Entry{KindDomain, "evil.example"}},
      {"x.example#y", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.in), c.want) << c.in;
}

TEST(ParseLines, HostsFilesCommentsAndMarkers) {
  const std::string body =
      "# a hosts file\n"
      "0.0.0.0 ads.example.net # tracker\n"
      "127.0.0.1\tlocal.example.org extra fields\n"
      "0.0.0.0\n"
      "#0.0.0.0 hidden.example\n"
      "x.example#y\n"
      "crlf.example\r\n"
      "\n"
      "   \t  \n"
      "https://phish.example/a#frag\n"
      "10.1.2.3/8\n"
      ":: v6marker.example\n"
      "localhost\n"
      "plain.example";
  const std::vector<Entry> want = {
      {KindDomain, "ads.example.net"},
      {KindDomain, "local.example.org"},
      {KindIP, "0.0.0.0"},
      {KindDomain, "crlf.example"},
      {KindURL, "https://phish.example/a"},
      {KindCIDR, "10.0.0.0/8"},
      {KindDomain, "v6marker.example"},
      {KindDomain, "plain.example"},
  };
  EXPECT_EQ(lines(body), want);
}

// A "#" opens a comment only at the start of the line or after a space or tab, which keeps URL
// fragments whole for the later steps. The blank before the comment stays; a carriage return at
// the end is removed.
TEST(ParseLines, StripComment) {
  EXPECT_EQ(detail::stripComment("a.example # c"), "a.example ");
  EXPECT_EQ(detail::stripComment("a.example\t#c"), "a.example\t");
  EXPECT_EQ(detail::stripComment("# whole line"), "");
  EXPECT_EQ(detail::stripComment("#\r"), "");
  EXPECT_EQ(detail::stripComment("http://x.example/#frag"), "http://x.example/#frag");
  EXPECT_EQ(detail::stripComment("a.example\r"), "a.example");
}

TEST(ParseLines, LineAndEntryCeilings) {
  // Four bytes are left for ".com", so the line is exactly 65536 bytes and one more character
  // makes it too long. Unlike a line that is merely no domain, an overlong line fails the whole
  // body.
  const std::string longest = std::string(65'536 - 4, 'a') + ".com";
  EXPECT_EQ(lines(longest).size(), 0u);  // as long as allowed, though no domain
  auto over = parseLines(util::asBytes(longest + "x"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "line longer than 65536 bytes");

  // An address is the cheapest valid line, and repeats count: 2,000,000 lines parse, one
  // more fails the source.
  std::string body;
  // Each line takes 8 bytes with its newline, so the body is about 16 MB; reserving avoids
  // repeated copying as it grows.
  body.reserve(2'000'001 * 8);
  for (std::uint32_t i = 0; i < 2'000'000; ++i) body += "1.2.3.4\n";
  auto full = parseLines(util::asBytes(body));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->size(), 2'000'000u);
  body += "one.more.example\n";
  auto more = parseLines(util::asBytes(body));
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().text(), "more than 2000000 entries");
}

// A field is quoted only if it starts with a quote; it may then hold tabs and newlines, and a
// doubled quote stands for one. A quote inside a bare field, or a lone one within a quoted field,
// is kept as text. Blank lines give no record, and a quote left open runs to the end of the input
// without an error.
TEST(TsvReader, GoLenientQuoting) {
  const std::string body =
      "a\tb\r\n"
      "\n"
      "\"q\tuoted\"\t\"multi\nline\"\tx\n"
      "\"say \"\"hi\"\"\"\tin\"side\t\"lone \" quote\"\n"
      "\r\n"
      "last\t\"unterminated\nrest";
  detail::TsvReader r(body);
  using V = std::vector<std::string>;
  const V want[] = {
      {"a", "b"},
      {"q\tuoted", "multi\nline", "x"},
      {"say \"hi\"", "in\"side", "lone \" quote"},
      {"last", "unterminated\nrest"},
  };
  for (const auto& w : want) {
    auto rec = r.read();
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    EXPECT_EQ(*rec, w);
  }
  // The end of the input arrives as an error too, so a loop over the records has to tell it from a
  // real failure.
  auto end = r.read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), "EOF");
}

// Three of six rows survive. A row is live while its fourth column is blank, and the single space
// in row 3 counts as blank. Row 2 has a removal date, row 4 has too few columns and row 5 holds no
// domain; they are dropped without failing the table.
TEST(ParseCertPL, LiveDomainsOfTheTable) {
  const std::string body =
      "Id\tAdresDomeny\tDataWpisu\tDataWykreslenia\r\n"
      "1\tPhish.Example.PL\t2026-01-01T00:00:00\t\r\n"
      "2\tgone.example.pl\t2026-01-01T00:00:00\t2026-02-01T00:00:00\r\n"
      "3\t\"quoted.example.pl\"\t2026-01-01\t \r\n"
      "4\tshort.example.pl\r\n"
      "5\tnot a domain\t2026-01-01\t\r\n"
      "\r\n"
      "6\tżółw.example.pl\t2026-01-01\t\r\n";
  auto got = parseCertPL(util::asBytes(body));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::vector<Entry> want = {{KindDomain, "phish.example.pl"},
                                   {KindDomain, "quoted.example.pl"},
                                   {KindDomain, "xn--w-uga1v8h.example.pl"}};
  EXPECT_EQ(*got, want);
}

// Bad rows are dropped but a bad header fails the source, because columns are read by position and
// a changed layout could yield wrong data. Blank lines are skipped before the header, so a body of
// nothing else ends like an empty one.
TEST(ParseCertPL, HeaderRefusals) {
  struct Case {
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {"", "certpl header: EOF"},
      {"\n\r\n", "certpl header: EOF"},
      {"Id\tDomena\tDataWpisu\tDataWykreslenia\n1\tx.pl\t\t\n",
       "certpl: unexpected header, the feed shape changed"},
      {"Id\tAdresDomeny\tDataWpisu\n", "certpl: unexpected header, the feed shape changed"},
  };
  for (const auto& c : cases) {
    auto got = parseCertPL(util::asBytes(c.body));
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().text(), c.err);
  }
  // The header's column is compared trimmed.
  auto ok = parseCertPL(util::asBytes(std::string_view("Id\t AdresDomeny \ta\tb\n")));
  // The third and fourth columns may have any name, though they must be present. A table with no
  // rows parses to an empty list, leaving the minimum entry count to reject it.
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());
}

// Reading a table with the wrong format gives no error, just an empty list. The lines rule looks
// at the first field, and moves to the second only after an address marker, so x.example.pl behind
// "1" is not found.
TEST(ParseSource, ChoosesByFormat) {
  const std::string table = "Id\tAdresDomeny\tA\tB\n1\tx.example.pl\t\t\n";
  Source s;
  s.Format = FormatCertPL;
  auto c = ParseSource(s, util::asBytes(table));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 1u);
  s.Format = FormatLines;
  auto l = ParseSource(s, util::asBytes(table));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());  // "Id", "1": neither is a value of any kind
}

TEST(Kind, Texts) {
  EXPECT_EQ(String(KindDomain), "domain");
  EXPECT_EQ(String(KindURL), "url");
  EXPECT_EQ(String(KindIP), "ip");
  EXPECT_EQ(String(KindCIDR), "cidr");
  // Values outside the enumeration fall back to "domain" instead of failing.
  EXPECT_EQ(String(static_cast<Kind>(0)), "domain");
  EXPECT_EQ(String(static_cast<Kind>(9)), "domain");
}

}  // namespace
}  // namespace velmora::threatfeed
