// Fetching feeds from our TLS feed server, the address rules through an injected resolver, and
// whole builds. The client here differs from the default only in trusting the server's
// certificate and in admitting 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "common/local_server.hpp"
#include "feed_server.hpp"
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

using ::testing::HasSubstr;

const util::IpAddr kLoopback = *util::IpAddr::parse("127.0.0.1");

// Starts from the default configuration and replaces two fields, so the other defaults are
// exercised as they stand. The predicate widens the public rule by one address instead of dropping
// it; a filter that admitted everything would leave the address rules untested.
http::ClientConfig testConfig(const velmora::testing::FeedServer& srv) {
  http::ClientConfig c = DefaultClientConfig();
  c.caFile = srv.caFile();
  c.filter =
      addressFilter([](const util::IpAddr& ip) { return isPublicAddr(ip) || ip == kLoopback; });
  return c;
}

Fetcher testFetcher(const velmora::testing::FeedServer& srv) {
  Fetcher f;
  f.Client = std::make_shared<http::Client>(testConfig(srv));
  return f;
}

// Builds a source that can be fetched as it is, so a test changes only the field it is about. The
// default ceiling of 1 << 20 is 1048576 bytes, and a minimum of one entry keeps small bodies from
// failing a build for lack of entries.
Source feed(std::string id, std::string url, std::int64_t maxBytes = 1 << 20) {
  Source s;
  s.ID = std::move(id);
  s.URL = std::move(url);
  s.Format = FormatLines;
  s.Use = UseProduct;
  s.License = "MIT";
  s.LiveVerified = true;
  s.MaxBytes = maxBytes;
  s.MinEntries = 1;
  return s;
}

// Folds both outcomes into one string so a table can hold expected successes and refusals side by
// side. A fetch that succeeds when it should fail gives text such as "fetched 5000 bytes", which
// shows up plainly in the failed comparison.
std::string fetchError(const Fetcher& f, const Source& s) {
  auto r = f.Fetch(util::Context::background(), s);
  if (r) return "fetched " + std::to_string(r->Body.size()) + " bytes";
  return r.error().text();
}

TEST(IsPublicAddr, Ranges) {
  for (const char* s : {"100.64.0.1",
                        "198.18.0.1",
                        "255.255.255.255",
                        "::ffff:127.0.0.1",
                        "2001:db8::1",
                        "127.0.0.1",
                        "::1",
                        "10.0.0.1",
                        "172.16.5.4",
                        "192.168.1.1",
                        "fc00::1",
                        "169.254.1.1",
                        "fe80::1",
                        "224.0.0.1",
                        "239.1.1.1",
                        "ff02::1",
                        "ff05::1",
                        "0.0.0.0",
                        "::",
                        "0.1.2.3",
                        "192.0.0.8",
                        "240.0.0.1",
                        "64:ff9b::808:808"})
    EXPECT_FALSE(isPublicAddr(*util::IpAddr::parse(s))) << s;
  for (const char* s : {"93.184.216.34", "8.8.8.8", "100.128.0.1", "198.20.0.1", "2606:4700::1111",
                        "::ffff:93.184.216.34", "192.0.1.1"})
    EXPECT_TRUE(isPublicAddr(*util::IpAddr::parse(s))) << s;
  // An address that was never parsed must land on the refused side.
  EXPECT_FALSE(isPublicAddr(util::IpAddr{}));
}

// These sources fail on their own fields, before the network is involved. A ceiling of zero does
// not mean unlimited: zero and negative values are refused alike, so a source that leaves the
// ceiling unset cannot be fetched.
TEST(Fetch, RefusedBeforeAnyConnection) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  struct Case {
    Source src;
    std::string err;
  };
  const Case cases[] = {
      {feed("plain", "http://localhost:" + std::to_string(srv.port()) + "/hosts"),
       "source plain: not an https address"},
      {feed("nohost", "https:///hosts"), "source nohost: not an https address"},
      {feed("ceiling", srv.base() + "/hosts", 0), "source ceiling: no size ceiling"},
      {feed("negative", srv.base() + "/hosts", -1), "source negative: no size ceiling"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchError(f, c.src), c.err);
  // The space in the host makes the URL unparsable. Only the start of the text is compared, since
  // the rest is the URL parser's own wording.
  auto bad = f.Fetch(util::Context::background(), feed("parse", "https://a b/"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("source parse: parse "));
  // Three of the table's sources point at /hosts, so a check moved to after the request would show
  // here.
  EXPECT_EQ(srv.hits("/hosts"), 0);
}

// The ceiling is inclusive: 5000 bytes pass a limit of 5000 and 5001 do not. It counts inflated
// bytes, so /gzip/1000 just fits a limit of 1000 whatever its compressed size. An empty body is an
// error of its own, not a feed with no entries.
TEST(Fetch, BodiesAndStatuses) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  struct Case {
    std::string path;
    std::int64_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {"/bytes/5000", 5000, "fetched 5000 bytes"},
      {"/bytes/5001", 5000, "source s: body exceeds 5000 bytes"},
      {"/empty", 5000, "source s: empty body"},
      {"/status/404", 5000, "source s: HTTP 404"},
      {"/status/503", 5000, "source s: HTTP 503"},
      // Small on the wire, past the ceiling once inflated: refused while reading.
      {"/gzip/50000000", 1 << 20, "source s: body exceeds 1048576 bytes"},
      {"/gzip/1000", 1000, "fetched 1000 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetchError(f, feed("s", srv.base() + c.path, c.maxBytes)), c.want) << c.path;
}

// The digest is worked out here with OpenSSL over the expected body, independently of the fetcher.
// The clock runs at an offset of 3600 seconds, so a fetcher that stored its reading unchanged
// would fail the offset check at the end: the same instant must come back at offset 0.
TEST(Fetch, ResultCarriesHashAndTime) {
  velmora::testing::FeedServer srv;
  Fetcher f = testFetcher(srv);
  util::FakeClock clock(util::Time::fromUnix(1'790'000'000).withOffset(3600));
  // The fetcher is given a plain address, so the clock has to stay alive through the Fetch call.
  f.Now = &clock;
  auto r = f.Fetch(util::Context::background(), feed("s", srv.base() + "/hosts/3"));
  ASSERT_TRUE(r) << r.error().text();
  const std::string body = velmora::testing::FeedServer::hostsFile(3);
  EXPECT_EQ(util::asChars(r->Body), body);
  Digest want{};
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), want.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(r->SHA256, want);
  EXPECT_EQ(r->FetchedAt, util::Time::fromUnix(1'790'000'000));
  EXPECT_EQ(r->FetchedAt.offset(), 0);
}

// Two redirects are followed and a third is refused. A redirect must also keep both the https
// scheme and the host name, even when the other name leads to the same server.
TEST(Fetch, Redirects) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/redirect/2", "fetched"},
      {"/redirect/3", "source s: too many redirects"},
      {"/to-http", "source s: redirect to a non-https address"},
      {"/to-other-name", "source s: redirect to another host"},
  };
  // Compared by prefix, because the successful case ends in a byte count that does not matter
  // here.
  for (const auto& c : cases) {
    const std::string got = fetchError(f, feed("s", srv.base() + c.path));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path << ": " << got;
  }
  // The refused hops were never requested.
  EXPECT_EQ(srv.hits("/redirect/0"), 1);
  // The count of 1 above belongs to the /redirect/2 chain; had /redirect/3 been followed to its
  // end it would be 2.
  EXPECT_EQ(srv.hits("/hosts"), 0);
}

TEST(Fetch, AddressChoiceThroughAnInjectedResolver) {
  velmora::testing::FeedServer srv;
  // Makes a resolver that gives the same answer for any name and port. The list is captured by
  // copy because the returned function outlives this call.
  const auto answering = [](std::vector<const char*> addrs) {
    return [addrs](std::string_view, std::uint16_t) {
      std::vector<util::IpAddr> out;
      for (const char* a : addrs) out.push_back(*util::IpAddr::parse(a));
      return std::expected<std::vector<util::IpAddr>, util::Error>(out);
    };
  };
  const std::string url = srv.base() + "/hosts";

  // A loopback address that is not admitted, then the admitted one: the second is reached.
  http::ClientConfig c = testConfig(srv);
  // Order matters: with the refused address first, the fetch succeeds only if the client goes on
  // to the next answer instead of giving up.
  c.resolver = answering({"127.0.0.2", "127.0.0.1"});
  Fetcher f;
  f.Client = std::make_shared<http::Client>(c);
  EXPECT_EQ(
      fetchError(f, feed("s", url)),
      "fetched " + std::to_string(velmora::testing::FeedServer::hostsFile(1000).size()) + " bytes");

  // The default rule: a name that resolves only to 127.0.0.1, and a private literal.
  http::ClientConfig d = DefaultClientConfig();
  // The server's certificate is trusted here as well, so a failure below comes from the address
  // rule and not from TLS.
  d.caFile = srv.caFile();
  d.resolver = answering({"10.0.0.1", "127.0.0.1"});
  f.Client = std::make_shared<http::Client>(d);
  // Both answers fail the default rule, and the error names the host that was looked up. A literal
  // address in the URL gets the other wording, which names the address itself.
  EXPECT_THAT(fetchError(f, feed("s", url)), HasSubstr("no public address for localhost"));
  EXPECT_THAT(fetchError(f, feed("s", "https://10.0.0.1/feed")),
              HasSubstr("refusing to dial non-public address 10.0.0.1"));
  EXPECT_THAT(fetchError(f, feed("s", "https://[::ffff:192.168.0.1]/feed")),
              HasSubstr("refusing to dial non-public address"));
  // The one hit is from the first client; the three refused fetches added none.
  EXPECT_EQ(srv.hits("/hosts"), 1);

  // The filter alone: the first public address of an answer wins.
  const auto filter = addressFilter();
  EXPECT_TRUE(filter("feeds.example", *util::IpAddr::parse("93.184.216.34")));
  // The filter picks its wording by comparing its two arguments: a host that is itself the address
  // was a literal, anything else was a resolved name.
  EXPECT_EQ(filter("feeds.example", *util::IpAddr::parse("10.0.0.1")).error().text(),
            "no public address for feeds.example");
  EXPECT_EQ(filter("10.0.0.1", *util::IpAddr::parse("10.0.0.1")).error().text(),
            "refusing to dial non-public address 10.0.0.1");
}

// Limits are changed on the same fetcher between calls and apply to the next fetch. Each case is
// set up so that the limit it names runs out first.
TEST(Fetch, TimeLimits) {
  velmora::testing::FeedServer srv;
  Fetcher f = testFetcher(srv);
  // Short, but with room for a loaded machine where the limits should not bite.
  f.Limits.ResponseHeaders = std::chrono::milliseconds(1000);
  f.Limits.Total = std::chrono::milliseconds(3000);
  // Headers held back for 3000 ms overrun the 1000 ms header limit well before the rest of the
  // exchange matters.
  EXPECT_THAT(fetchError(f, feed("s", srv.base() + "/slow-headers/3000")),
              HasSubstr("timeout awaiting response headers"));
  EXPECT_EQ(fetchError(f, feed("s", srv.base() + "/slow-headers/0")).substr(0, 7), "fetched");
  // A server that drips its body is cut off by the limit on the whole exchange.
  const auto start = std::chrono::steady_clock::now();
  const std::string drip = fetchError(f, feed("s", srv.base() + "/drip"));
  EXPECT_THAT(drip, ::testing::StartsWith("source s: "));
  EXPECT_THAT(drip, ::testing::Not(HasSubstr("fetched")));
  // The total limit is 3 seconds; the wide margin only has to tell a cut-off exchange from one
  // that goes on dripping.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // A listener that never speaks TLS: the handshake limit.
  velmora::testing::RawServer silent("", std::chrono::milliseconds(5000));
  // The total is raised to 10 seconds and the listener stays for 5, so the 300 ms handshake limit
  // is the first to run out.
  f.Limits.TLSHandshake = std::chrono::milliseconds(300);
  f.Limits.Total = std::chrono::seconds(10);
  EXPECT_THAT(fetchError(f, feed("s", "https://localhost:" + std::to_string(silent.port()) + "/")),
              HasSubstr("TLS handshake timeout"));
}

// The cancel comes after 200 ms, while the server is still holding its headers back for 1500 ms,
// so it has to interrupt a wait already under way.
TEST(Fetch, Cancellation) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  const util::Context ctx = util::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  auto r = f.Fetch(ctx, feed("s", srv.base() + "/slow-headers/1500"));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program. The thread also uses ctx by reference.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::errCanceled())) << r.error().text();
}

// Pins the order of the table as well as its contents, since rows are addressed by index below.
// Adding, moving or enabling a row means updating this test.
TEST(Registry, TheBuiltInTable) {
  const auto reg = DefaultRegistry();
  ASSERT_EQ(reg.size(), 10u);
  const char* ids[] = {"certpl-warning-list", "phishing-database-domains",
                       "digitalside-domains", "quindar-dns-blocklists",
                       "openphish",           "abusech-urlhaus",
                       "abusech-threatfox",   "spam404",
                       "phishing-army",       "oisd"};
  for (std::size_t i = 0; i < reg.size(); ++i) {
    EXPECT_EQ(reg[i].ID, ids[i]);
    EXPECT_EQ(reg[i].Enabled(), i < 2) << reg[i].ID;
    EXPECT_TRUE(reg[i].URL.starts_with("https://")) << reg[i].ID;
    EXPECT_EQ(reg[i].VerifiedOn, "2026-10-27");
    EXPECT_FALSE(reg[i].AttributionRequired);
  }
  EXPECT_EQ(reg[0].Format, FormatCertPL);
  EXPECT_EQ(reg[0].MaxBytes, 33'554'432);
  EXPECT_EQ(reg[1].MinEntries, 10'000);
  EXPECT_EQ(reg[3].Use, UseInternal);
  EXPECT_EQ(reg[3].MaxBytes, 67'108'864);
  // The expected text is built from the row's own title: everything before its first space,
  // followed by " community terms".
  EXPECT_EQ(reg[5].License, reg[5].Title.substr(0, reg[5].Title.find(' ')) + " community terms");
  // Fetch refuses a zero ceiling, so this disabled row would need one before it could be enabled.
  EXPECT_EQ(reg[4].MaxBytes, 0);
  EXPECT_THAT(
      reg[1].LicenseNote,
      ::testing::StartsWith("MIT License; use, copy, modify, merge, publish and sell permitted"));
  // A fresh copy each call.
  auto changed = DefaultRegistry();
  changed[0].URL = "https://elsewhere.example/";
  EXPECT_NE(DefaultRegistry()[0].URL, changed[0].URL);
}

// The built-in table pointed at our server: every row keeps its own path, so a fetch of a
// disabled row would show in the hit counts.
std::vector<Source> registryAt(const velmora::testing::FeedServer& srv) {
  auto reg = DefaultRegistry();
  for (auto& s : reg) s.URL = srv.base() + "/feed/" + s.ID;
  return reg;
}

// The last argument of Build decides what a failing source does: with true it is recorded in
// Skipped and the build goes on, with false its error ends the build.
TEST(Build, FallbackSkipsAFailingSource) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  std::vector<Source> sources = {feed("first", srv.base() + "/status/404"),
                                 feed("second", srv.base() + "/hosts")};
  // The served file has exactly 1000 entries, so this also checks that reaching the minimum is
  // enough.
  sources[1].MinEntries = 1000;

  auto r = Build(util::Context::background(), sources, &f, true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Skipped.size(), 1u);
  EXPECT_EQ(r->Skipped[0], (SkippedSource{"first", "source first: HTTP 404"}));
  ASSERT_EQ(r->Added.size(), 1u);
  EXPECT_EQ(r->Added[0].ID, "second");
  EXPECT_EQ(r->Added[0].Entries, 1000u);
  EXPECT_EQ(r->Added, r->Base.Sources());
  EXPECT_EQ(r->Base.Counts().Domains, 1000u);
  // A listed domain covers its subdomains too.
  EXPECT_TRUE(r->Base.CheckHost("x.host7.feed.example"));

  auto strict = Build(util::Context::background(), sources, &f, false);
  ASSERT_FALSE(strict);
  // The id appears twice because Build puts its own prefix before an error that Fetch has already
  // prefixed.
  EXPECT_EQ(strict.error().text(), "source first: source first: HTTP 404");
}

// Too few entries counts as a failure like any other, so fallback skips the source. When that
// leaves nothing, the build fails even with fallback on and never returns an empty base.
TEST(Build, MinimumEntriesAndAllFailing) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  Source certpl = feed("certpl", srv.base() + "/certpl/999");
  certpl.Format = FormatCertPL;
  certpl.MinEntries = 1000;
  auto few = Build(util::Context::background(), std::vector<Source>{certpl}, &f, false);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text(), "source certpl: only 999 entries, want at least 1000");
  auto none = Build(util::Context::background(), std::vector<Source>{certpl}, &f, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no sources");

  certpl.URL = srv.base() + "/certpl/1000";
  auto enough = Build(util::Context::background(), std::vector<Source>{certpl}, &f, false);
  ASSERT_TRUE(enough) << enough.error().text();
  EXPECT_EQ(enough->Base.Counts().Domains, 1000u);
  EXPECT_FALSE(enough->Base.CheckHost("removed.example.pl"));
  EXPECT_TRUE(enough->Base.CheckHost("phish999.example.pl"));
}

// The refusals of Fetch must hold when it is reached through Build, and the hit count shows that
// no request was made on the way.
TEST(Build, RefusedSourcesNeverConnect) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  const std::vector<Source> plain = {
      feed("plain", "http://localhost:" + std::to_string(srv.port()) + "/hosts")};
  auto r = Build(util::Context::background(), plain, &f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source plain: source plain: not an https address");
  const std::vector<Source> unbounded = {feed("unbounded", srv.base() + "/hosts", 0)};
  r = Build(util::Context::background(), unbounded, &f, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source unbounded: source unbounded: no size ceiling");
  EXPECT_EQ(srv.hits("/hosts"), 0);
}

TEST(Build, OnlyEnabledSourcesAreFetched) {
  velmora::testing::FeedServer srv;
  const Fetcher f = testFetcher(srv);
  const auto reg = registryAt(srv);
  auto r = Build(util::Context::background(), reg, &f, true);
  ASSERT_FALSE(r);  // our server has no /feed/ route: both enabled rows answer 404
  EXPECT_EQ(r.error().text(), "no sources");
  // One hit for an enabled row also shows that a 404 is not retried. Fallback is on so that the
  // first failure does not end the build before the second enabled row is tried.
  for (const auto& s : reg) EXPECT_EQ(srv.hits("/feed/" + s.ID), s.Enabled() ? 1 : 0) << s.ID;
}

}  // namespace
}  // namespace velmora::threatfeed
