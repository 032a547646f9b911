// The builder, the lookups and the freshness of a base.
#include <gtest/gtest.h>

#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

// Only the id varies; the other fields are fixed, so records differ just where a test needs them
// to, and the builder's refusals can be provoked by the id alone.
SourceRecord record(std::string id) {
  SourceRecord r;
  r.ID = std::move(id);
  // Built from r.ID, not from id, because id has just been moved from and its contents are no
  // longer specified.
  r.URL = "https://feeds.example/" + r.ID;
  r.License = "MIT";
  r.FetchedAt = util::Time::fromUnix(1'790'000'000);
  return r;
}

// Builds a base from a single source named "test". The checks are EXPECT, so a failure is recorded
// and the caller still gets an empty Base to go on with. The error text is only read when a check
// fails, since a successful result holds no error.
Base build(std::vector<Entry> entries, util::Time at = util::Time::fromUnix(1'790'000'000)) {
  Builder b;
  auto added = b.AddSource(record("test"), entries);
  EXPECT_TRUE(added.has_value()) << added.error().text();
  auto base = b.Finish(at);
  EXPECT_TRUE(base.has_value()) << base.error().text();
  return base ? *base : Base{};
}

// Flattens a lookup result to one comparable string: kind, space, then the matched indicator, or
// "-" for no match. The indicator is the entry in the base, so the answer shows which entry
// matched, not what was asked.
std::string answer(const std::optional<Match>& m) {
  if (!m) return "-";
  return std::string(String(m->Kind)) + " " + m->Indicator;
}

TEST(Lookups, HostsParentsAndTheMostSpecificName) {
  const Base base = build({{KindDomain, "example.com"},
                           {KindDomain, "a.example.com"},
                           {KindDomain, "xn--bcher-kva.de"}});
  struct Case {
    std::string host, want;
  };
  // A listed name covers itself and its subdomains, on whole labels only: a.b.example.com meets
  // example.com, but notexample.com does not, and neither does the parent com. With both
  // example.com and a.example.com listed, x.a.example.com must give the longer one. Case, a
  // trailing dot, a leading "*." and Unicode spelling must not matter.
  const Case cases[] = {
      {"example.com", "domain example.com"},
      {"Example.COM.", "domain example.com"},
      {"a.b.example.com", "domain example.com"},
      {"*.example.com", "domain example.com"},
      {"x.a.example.com", "domain a.example.com"},
      {"a.example.com", "domain a.example.com"},
      {"shop.Bücher.de", "domain xn--bcher-kva.de"},
      {"notexample.com", "-"},
      {"com", "-"},
      {"exa_mple.com", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(base.CheckHost(c.host)), c.want) << c.host;
}

TEST(Lookups, URLsMeetInTheirCanonicalForm) {
  // The entries go in already normalized, so the user part, the fragment and the default port 443
  // are gone before the builder sees them.
  const Base base = build({{KindURL, *NormalizeURL("https://user@phish.example/login#top")},
                           {KindURL, *NormalizeURL("https://files.example:443/x?id=1")},
                           {KindDomain, "evil.example"}});
  struct Case {
    std::string url, want;
  };
  // The scheme and the query count in a URL match, so http and id=2 both miss. A URL that is not
  // listed itself can still match through its host, as sub.evil.example does, but the ftp one gets
  // no answer even though its host is listed.
  const Case cases[] = {
      {"https://phish.example/login", "url https://phish.example/login"},
      {"HTTPS://PHISH.example:443/login#other", "url https://phish.example/login"},
      {"https://files.example/x?id=1", "url https://files.example/x?id=1"},
      {"https://files.example/x?id=2", "-"},
      {"http://phish.example/login", "-"},
      {"https://sub.evil.example/anything", "domain evil.example"},
      {"not a url", "-"},
      {"ftp://evil.example/", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(base.CheckURL(c.url)), c.want) << c.url;
}

TEST(Lookups, AddressesAndOnePrefixInThreeNotations) {
  const Base base = build({{KindCIDR, "10.0.0.0/8"},
                           {KindIP, "192.0.2.7"},
                           {KindIP, "2001:db8::7"},
                           {KindCIDR, "2001:db8:1::/48"},
                           {KindDomain, "evil.example"}});
  struct Case {
    std::string s, want;
  };
  const Case cases[] = {
      {"10.1.2.3", "cidr 10.0.0.0/8"},
      {"10.1.2.3:443", "cidr 10.0.0.0/8"},
      {"[::ffff:10.1.2.3]", "cidr 10.0.0.0/8"},
      {" 192.0.2.7 ", "ip 192.0.2.7"},
      {"[2001:db8::7]:8443", "ip 2001:db8::7"},
      {"2001:DB8::7", "ip 2001:db8::7"},
      {"2001:db8:1::99", "cidr 2001:db8:1::/48"},
      {"11.0.0.1", "-"},
      {"evil.example:8443", "domain evil.example"},
      {"www.evil.example", "domain evil.example"},
      {"good.example:443", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(base.CheckHostOrIP(c.s)), c.want) << c.s;
  // The mapped form must also match when the caller passes a parsed address, and a
  // default-constructed address matches nothing.
  EXPECT_EQ(answer(base.CheckIP(*util::IpAddr::parse("::ffff:192.0.2.7"))), "ip 192.0.2.7");
  EXPECT_EQ(answer(base.CheckIP(util::IpAddr{})), "-");
  // A URL's address host is not looked up in the address table.
  EXPECT_EQ(answer(base.CheckURL("http://192.0.2.7/")), "-");
}

TEST(Lookups, TheAbsentBase) {
  const Base none;
  EXPECT_FALSE(none.CheckHost("example.com"));
  EXPECT_FALSE(none.CheckURL("https://example.com/"));
  EXPECT_FALSE(none.CheckIP(*util::IpAddr::parse("10.0.0.1")));
  EXPECT_FALSE(none.CheckHostOrIP("10.0.0.1"));
  EXPECT_EQ(none.Counts(), Counts{});
  EXPECT_EQ(none.Age(util::Time::fromUnix(2'000'000'000)), util::Duration::zero());
  // Age is zero here too, so a zero age alone does not mean a base is fresh.
  EXPECT_FALSE(none.Fresh(util::Time::fromUnix(2'000'000'000)));
  auto enc = none.Encode();
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().text(), "nil base");
}

TEST(Builder, SortsDeduplicatesAndCountsPerSource) {
  Builder b;
  const std::vector<Entry> one = {{KindDomain, "b.example"},      {KindDomain, "a.example"},
                                  {KindIP, "2001:db8::1"},        {KindIP, "::ffff:10.0.0.1"},
                                  {KindCIDR, "10.1.2.3/8"},       {KindCIDR, "10.0.0.0/16"},
                                  {KindURL, "https://x.example/"}};
  const std::vector<Entry> two = {{KindDomain, "a.example"},
                                  {KindIP, "10.0.0.1"},
                                  {KindCIDR, "10.0.0.0/8"},
                                  {KindURL, "https://x.example/"}};
  ASSERT_TRUE(b.AddSource(record("one"), one).has_value());
  ASSERT_TRUE(b.AddSource(record("two"), two).has_value());
  auto base = b.Finish(util::Time::fromUnix(100));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Domains(), (std::vector<std::string>{"a.example", "b.example"}));
  // Compared as text to pin the order too: IPv4 comes before IPv6, and for equal network addresses
  // the shorter prefix comes first.
  std::vector<std::string> ips, cidrs;
  for (const auto& a : base->IPs()) ips.push_back(a.toString());
  for (const auto& p : base->CIDRs()) cidrs.push_back(p.toString());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(cidrs, (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16"}));
  // The counts are taken after merging, with the single URL second. The per-source numbers below
  // stay at the 7 and 4 entries handed in, duplicates included.
  EXPECT_EQ(base->Counts(), (Counts{2, 1, 2, 2}));
  ASSERT_EQ(base->Sources().size(), 2u);
  EXPECT_EQ(base->Sources()[0].Entries, 7u);
  EXPECT_EQ(base->Sources()[1].Entries, 4u);
  EXPECT_EQ(base->Sources()[1].ID, "two");
}

TEST(Builder, Refusals) {
  struct Case {
    std::string id;
    std::vector<Entry> entries;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, "source record without id"},
      {"dup", {}, "source \"dup\" added twice"},
      {"ip", {{KindIP, "1.2.3"}}, "source ip: bad ip \"1.2.3\""},
      {"cidr", {{KindCIDR, "10.0.0.0/33"}}, "source cidr: bad cidr \"10.0.0.0/33\""},
      {"kind", {{static_cast<Kind>(7), "x"}}, "source kind: unknown entry kind 7"},
  };
  Builder b;
  // Must come before the loop, as the "dup" case relies on this id being taken.
  ASSERT_TRUE(b.AddSource(record("dup"), {}).has_value());
  for (const auto& c : cases) {
    auto r = b.AddSource(record(c.id), c.entries);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Refused sources take no slot, so "dup" and these 255 make 256, the most a builder accepts; the
  // next one fails.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(b.AddSource(record(std::to_string(i)), {}));
  auto extra = b.AddSource(record("257th"), {});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text(), "too many sources");

  auto none = Builder().Finish(util::Time::fromUnix(1));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no sources");
  // This builder has 256 sources, but its only entries were the refused ones, so it gets past the
  // source check and fails on having no entries.
  auto empty = b.Finish(util::Time::fromUnix(1));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "no entries");
}

TEST(Builder, AFailedSourceKeepsWhatCameBefore) {
  Builder b;
  // The good domain stands before the bad address. Entries read before the failure stay in the
  // base, while the source itself is not recorded, so kept.example ends up without a source entry
  // of its own.
  auto r = b.AddSource(record("half"),
                       std::vector<Entry>{{KindDomain, "kept.example"}, {KindIP, "nonsense"}});
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(b.AddSource(record("ok"), std::vector<Entry>{{KindIP, "1.2.3.4"}}));
  auto base = b.Finish(util::Time::fromUnix(1));
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Domains(), std::vector<std::string>{"kept.example"});
  ASSERT_EQ(base->Sources().size(), 1u);
  EXPECT_EQ(base->Sources()[0].ID, "ok");
}

TEST(Freshness, ThirtyDaysExactlyAndAClockSetBack) {
  const util::Time built = util::Time::fromUnix(1'790'000'000, 500);
  const Base base = build({{KindDomain, "x.example"}}, built);
  // 720 hours is 30 times 24. The limit is inclusive, and one nanosecond more is already stale, so
  // the age must not be rounded to seconds before comparing.
  const auto thirtyDays = std::chrono::hours(720);
  EXPECT_TRUE(base.Fresh(built.add(thirtyDays)));
  EXPECT_EQ(base.Age(built.add(thirtyDays)), thirtyDays);
  EXPECT_FALSE(base.Fresh(built.add(thirtyDays + std::chrono::seconds(1))));
  EXPECT_FALSE(base.Fresh(built.add(thirtyDays + std::chrono::nanoseconds(1))));
  // Built two hours "after" now: no age, fresh.
  const util::Time earlier = built.add(-std::chrono::hours(2));
  EXPECT_EQ(base.Age(earlier), util::Duration::zero());
  EXPECT_TRUE(base.Fresh(earlier));
  // A zero build time is never fresh.
  const Base zero = build({{KindDomain, "x.example"}}, util::Time{});
  EXPECT_EQ(zero.Age(built), util::Duration::zero());
  EXPECT_FALSE(zero.Fresh(built));
}

}  // namespace
}  // namespace velmora::threatfeed
