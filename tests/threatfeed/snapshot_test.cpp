// The snapshot: a round trip, the checksum over every byte, each reader refusal in its order,
// and the bases the writer must refuse because the reader would.
#include <gtest/gtest.h>

#include "threatfeed/detail/base_data.hpp"
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

// Builds the base that the round trip and the checksum test start from. The name a.example is
// given by both sources and is stored once, so the tables end up with 2 domains, 1 URL hash, 2
// addresses and 2 ranges, which is what RoundTrip counts. IPv4 and IPv6 both appear, because the
// two families take different lengths in the snapshot.
Base sample() {
  Builder b;
  // The fetch time carries 999'000'000 ns so that cutting off the fraction and rounding it give
  // different seconds: RoundTrip expects 1'790'000'123 back, not 124.
  SourceRecord r1{"certpl-warning-list",
                  "https://feeds.example/certpl",
                  "CERT Polska terms",
                  util::Time::fromUnix(1'790'000'123, 999'000'000),
                  {},
                  0};
  r1.SHA256.fill(0xAB);
  SourceRecord r2{
      "lines", "https://feeds.example/lines", "MIT", util::Time::fromUnix(1'790'000'456), {}, 0};
  EXPECT_TRUE(b.AddSource(r1, std::vector<Entry>{{KindDomain, "phish.example.pl"},
                                                 {KindDomain, "a.example"},
                                                 {KindURL, "https://x.example/login"}}));
  EXPECT_TRUE(b.AddSource(r2, std::vector<Entry>{{KindIP, "192.0.2.1"},
                                                 {KindIP, "2001:db8::1"},
                                                 {KindCIDR, "198.51.100.0/24"},
                                                 {KindCIDR, "2001:db8:1::/48"},
                                                 {KindDomain, "a.example"}}));
  // The build time has a fraction too, which the written form drops. The base returned here still
  // holds it, so BuiltAt of a reopened base differs from this one.
  auto base = b.Finish(util::Time::fromUnix(1'790'001'000, 123'456'789));
  EXPECT_TRUE(base.has_value());
  return *base;
}

// Big-endian fields for hand-made snapshots; `sealed` appends the checksum.
struct Snap {
  util::Bytes b;
  Snap& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the n low bytes of v, highest first: be(0x0102, 2) shifts by 8 and then by 0 and
  // appends 01 02. Returning the object lets a case be written as one chain in file order.
  Snap& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Snap& u8(std::uint8_t v) { return be(v, 1); }
  Snap& u16(std::uint16_t v) { return be(v, 2); }
  Snap& u32(std::uint32_t v) { return be(v, 4); }
  Snap& i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }
  // Two length bytes, then the text. Cases that need a length with other text behind it, or none
  // at all, use u16 and raw separately.
  Snap& str(std::string_view s) { return u16(static_cast<std::uint16_t>(s.size())).raw(s); }
  // The fixed start: 7 bytes of magic, 2 of version and 8 of build time, 17 in all. The source
  // count has to follow.
  Snap& head(std::uint16_t version = 1) { return raw("TZRHB1\n").u16(version).i64(1'790'000'000); }
  // One whole source record: three strings, an eight-byte time, 32 digest bytes and a four-byte
  // count. The order has to match the reader's, since a field out of place shifts whatever comes
  // after it.
  Snap& source(std::string_view id) {
    str(id).str("https://u.example/").str("MIT").i64(5);
    b.insert(b.end(), 32, 0x11);
    return u32(3);
  }
  // Works on a copy, so a Snap can be sealed from a const case. The digest covers the bytes before
  // it and not itself.
  util::Bytes sealed() const {
    util::Bytes out = b;
    const Digest d = detail::sha256(out);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
};

TEST(Snapshot, RoundTrip) {
  const Base base = sample();
  auto bytes = base.Encode();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  auto back = Open(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->BuiltAt(), util::Time::fromUnix(1'790'001'000));  // whole seconds
  EXPECT_EQ(back->BuiltAt().offset(), 0);
  // Copied from the original and corrected in one place. The second source was fetched on a whole
  // second, so it must come back unchanged.
  std::vector<SourceRecord> want = base.Sources();
  want[0].FetchedAt = util::Time::fromUnix(1'790'000'123);
  EXPECT_EQ(back->Sources(), want);
  EXPECT_EQ(back->Domains(), base.Domains());
  EXPECT_EQ(back->URLHashes(), base.URLHashes());
  EXPECT_EQ(back->IPs(), base.IPs());
  EXPECT_EQ(back->CIDRs(), base.CIDRs());
  EXPECT_EQ(back->Counts(), (Counts{2, 1, 2, 2}));
  EXPECT_TRUE(back->CheckURL("https://x.example/login#again"));
  EXPECT_TRUE(back->CheckHostOrIP("198.51.100.9"));
  // Written again, the same bytes.
  auto again = back->Encode();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

TEST(Snapshot, AnyChangedByteFailsTheChecksum) {
  auto bytes = sample().Encode();
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    util::Bytes changed = *bytes;
    // One flipped bit is enough. In the last 32 bytes it alters the stored digest instead of the
    // data, and at the front it alters the magic. The same message is expected throughout, so the
    // checksum has to be compared before a field is interpreted.
    changed[i] ^= 0x01;
    auto r = Open(changed);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().text(), "threat base: checksum mismatch") << "byte " << i;
  }
  // A cut snapshot would fail the checksum as well. Expecting "too short" pins the length check
  // ahead of it.
  const util::Bytes short52(bytes->begin(), bytes->begin() + 52);
  auto r = Open(short52);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "threat base: too short");
}

TEST(Snapshot, ReaderRefusalsInOrder) {
  // One more than the 4'000'000 entries that snapshotLimit still accepts further down. The table
  // cases write this count with no entries behind it, so the reader must refuse on the count
  // alone; trying to read the entries first would report a truncation.
  constexpr std::uint32_t kOver = 4'000'001;
  struct Case {
    const char* name;
    Snap snap;
    std::string err;
  };
  // After the head come the counts of sources, domains, URLs, addresses and ranges, so a zero
  // steps over an empty table: the "cidrs" case writes four zeros and then its count. The prefix
  // cases use 33 and 129, one past the longest prefix of their family.
  const Case cases[] = {
      {"magic", Snap{}.raw("TZRHB2\n").u16(1).i64(0).u32(0), "threat base: bad magic"},
      {"version", Snap{}.head(2).u32(0), "threat base: unsupported version 2"},
      {"sources", Snap{}.head().u32(257), "threat base: too many sources"},
      {"domains", Snap{}.head().u32(0).u32(kOver), "threat base: domain table too large"},
      {"urls", Snap{}.head().u32(0).u32(0).u32(kOver), "threat base: url table too large"},
      {"ips", Snap{}.head().u32(0).u32(0).u32(0).u32(kOver), "threat base: ip table too large"},
      {"cidrs", Snap{}.head().u32(0).u32(0).u32(0).u32(0).u32(kOver),
       "threat base: cidr table too large"},
      {"prefix v4", Snap{}.head().u32(0).u32(0).u32(0).u32(0).u32(1).u8(4).u32(0).u8(33),
       "threat base: bad prefix length"},
      {"prefix v6",
       Snap{}.head().u32(0).u32(0).u32(0).u32(0).u32(1).u8(6).raw(std::string(16, '\0')).u8(129),
       "threat base: bad prefix length"},
      {"truncated source", Snap{}.head().u32(1).str("id"), "threat base: truncated"},
      {"truncated table", Snap{}.head().u32(0).u32(2).str("a.example"), "threat base: truncated"},
      {"long string", Snap{}.head().u32(1).u16(1025).raw(std::string(1025, 'a')),
       "threat base: string of 1025 bytes"},
      {"family", Snap{}.head().u32(0).u32(0).u32(0).u32(1).u8(5).u32(0).u32(0),
       "threat base: address family 5"},
      {"trailing", Snap{}.head().u32(0).u32(0).u32(0).u32(0).u32(0).u8(0),
       "threat base: trailing bytes"},
      // After the first reading error every value reads as zero: the huge count behind the bad
      // string is never seen, and the remembered error comes out once the tables are done.
      {"sticky", Snap{}.head().u32(1).u16(2000).u32(kOver).u32(kOver).u32(kOver).u32(kOver),
       "threat base: string of 2000 bytes"},
      {"sticky family", Snap{}.head().u32(0).u32(0).u32(0).u32(1).u8(9).u32(kOver),
       "threat base: address family 9"},
  };
  for (const auto& c : cases) {
    // Sealing gives the malformed snapshot a correct checksum. Without it each case would stop at
    // the mismatch and not reach the field it is about.
    auto r = Open(c.snap.sealed());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
  // The smallest readable snapshot, with one source and a prefix of its own.
  auto ok = Open(Snap{}
                     .head()
                     .u32(1)
                     .source("s")
                     .u32(0)
                     .u32(0)
                     .u32(0)
                     .u32(1)
                     .u8(4)
                     .u32(0x0A010203)
                     .u8(8)
                     .sealed());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->CIDRs().size(), 1u);
  EXPECT_EQ(ok->CIDRs()[0].toString(), "10.0.0.0/8");  // stored with its host bits cleared
}

TEST(Snapshot, EncodeRefusesWhatOpenWould) {
  // Strings: the reader's ceiling, not the writer's field width.
  for (auto field : {0, 1, 2}) {
    Builder b;
    SourceRecord r{"id", "https://u.example/", "MIT", {}, {}, 0};
    // The reference picks which member of r becomes too long while the other two stay valid, so
    // the error can come from that field alone.
    std::string& f = field == 0 ? r.ID : field == 1 ? r.URL : r.License;
    f = std::string(1025, 'x');
    // The builder accepts the long string and so does Finish; the refusal belongs to Encode. A
    // length of 1025 would fit the two-byte field without trouble.
    ASSERT_TRUE(b.AddSource(r, std::vector<Entry>{{KindDomain, "a.example"}}));
    auto base = b.Finish(util::Time::fromUnix(1));
    ASSERT_TRUE(base.has_value());
    auto enc = base->Encode();
    ASSERT_FALSE(enc.has_value()) << field;
    EXPECT_EQ(enc.error().text(), "threat base: string of 1025 bytes");
  }
  // Table sizes and the source count, checked on the tables as a builder would hand them over.
  Base::Data d;
  d.sources.resize(1);
  d.sources[0].ID = "s";
  // The domain table is measured by its end offsets, one for each name, so zeros are enough to
  // reach the size without any text.
  d.domainEnds.assign(4'000'001, 0);
  ASSERT_TRUE(detail::snapshotLimit(d));
  EXPECT_EQ(detail::snapshotLimit(d)->text(), "threat base: domain table too large");
  // Exactly at the limit the result is empty, which means the tables may be written.
  d.domainEnds.assign(4'000'000, 0);
  EXPECT_FALSE(detail::snapshotLimit(d));
  // Each oversized table is emptied before the next one grows; otherwise the earlier complaint
  // could hide the one being tested.
  d.domainEnds.clear();
  d.urls.resize(4'000'001);
  EXPECT_EQ(detail::snapshotLimit(d)->text(), "threat base: url table too large");
  d.urls.clear();
  d.ips.resize(4'000'001);
  EXPECT_EQ(detail::snapshotLimit(d)->text(), "threat base: ip table too large");
  d.ips.clear();
  d.cidrs.resize(4'000'001);
  EXPECT_EQ(detail::snapshotLimit(d)->text(), "threat base: cidr table too large");
  d.cidrs.clear();
  d.sources.resize(257);
  EXPECT_EQ(detail::snapshotLimit(d)->text(), "threat base: too many sources");
}

}  // namespace
}  // namespace velmora::threatfeed
