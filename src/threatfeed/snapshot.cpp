// The snapshot file of a base: big-endian fields after a magic line, a SHA-256 of it all at the
// end. The reader checks the checksum before anything else and every count before it allocates.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "threatfeed/detail/base_data.hpp"
#include "util/strfmt.hpp"

namespace velmora::threatfeed {
namespace {

// Seven bytes including the newline. kMinSize counts them as a plain 7, so a magic of another
// length has to change both.
constexpr std::string_view kMagic = "TZRHB1\n";
// Open accepts this number alone, so a change of the layout needs a new one, or old files would be
// read with the wrong fields.
constexpr std::uint16_t kFormatVer = 1;
// The length of a SHA-256 digest. The source hashes and the URL table use it too, stored without a
// length in front.
constexpr std::size_t kDigestLen = 32;
// Magic, version, build time and source count, then the checksum.
constexpr std::size_t kMinSize = 7 + 2 + 8 + 4 + kDigestLen;

Error fail(std::string_view what) {
  return Error("threat base: " + std::string(what));
}

// Appends fields to buf with the high byte first. It checks nothing, so snapshotLimit has to pass
// before it is used.
class writer {
 public:
  void raw(util::ByteView b) { buf.insert(buf.end(), b.begin(), b.end()); }
  void u8(std::uint8_t v) { buf.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void i64(std::int64_t v) { be(static_cast<std::uint64_t>(v), 8); }
  void str(std::string_view s) {
    // The length is cut to 16 bits: 65536 bytes would be announced as 0 and each later field would
    // be read from the wrong place. The string limit must therefore stay at or below 65535.
    u16(static_cast<std::uint16_t>(s.size()));
    raw(util::asBytes(s));
  }
  // The family byte tells the reader how many bytes follow, so an IPv4 address takes 5 bytes in
  // all and an IPv6 address 17.
  void addr(const util::IpAddr& a) {
    u8(a.is4() ? 4 : 6);
    raw(a.bytes());
  }
  util::Bytes buf;

 private:
  void be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// Reads fields in order. The first failure is kept and every later read gives a zero value, so
// the table loops run to their end without a check at each field.
class reader {
 public:
  explicit reader(util::ByteView d) : d_(d) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::int64_t i64() { return static_cast<std::int64_t>(be(8)); }
  // Returns a view into the snapshot, not a copy. An empty result may also be a field of length 0,
  // so failure has to be read from the error state.
  util::ByteView take(std::size_t n) {
    if (!need(n)) return {};
    auto v = d_.subspan(off_, n);
    off_ += n;
    return v;
  }
  std::string_view str() {
    const std::uint16_t n = u16();
    if (err_) return {};
    // Checked before the bytes are taken, so an oversized string is reported by its length and not
    // as a truncated file.
    if (n > maxSizeField) {
      err_ = fail(util::sprintf("string of %u bytes", static_cast<unsigned>(n)));
      return {};
    }
    return util::asChars(take(n));
  }
  util::IpAddr addr() {
    const std::uint8_t fam = u8();
    if (err_) return {};
    if (fam == 4) {
      std::array<std::uint8_t, 4> b{};
      auto v = take(4);
      if (err_) return {};
      std::copy(v.begin(), v.end(), b.begin());
      return util::IpAddr::from4(b);
    }
    if (fam == 6) {
      std::array<std::uint8_t, 16> b{};
      auto v = take(16);
      if (err_) return {};
      std::copy(v.begin(), v.end(), b.begin());
      return util::IpAddr::from16(b);
    }
    // Without a known family the size of the address is unknown too, so reading cannot go on.
    err_ = fail(util::sprintf("address family %u", static_cast<unsigned>(fam)));
    return {};
  }

  bool failed() const noexcept { return err_.has_value(); }
  const std::optional<Error>& err() const noexcept { return err_; }
  // Cannot wrap below zero, because off_ moves only after need has confirmed that the bytes are
  // there.
  std::size_t remaining() const noexcept { return d_.size() - off_; }

 private:
  bool need(std::size_t n) {
    if (err_) return false;
    if (remaining() < n) {
      err_ = fail("truncated");
      return false;
    }
    return true;
  }
  std::uint64_t be(std::size_t n) {
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    // Shifts in one byte at a time, high byte first: 0x01 0x02 gives 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | d_[off_ + i];
    off_ += n;
    return v;
  }

  util::ByteView d_;
  std::size_t off_ = 0;
  std::optional<Error> err_;
};

}  // namespace

// What Open would refuse, checked before anything is written, in Open's words.
std::optional<Error> detail::snapshotLimit(const Base::Data& d) {
  auto tooLong = [](std::string_view s) -> std::optional<Error> {
    if (s.size() > maxSizeField) return fail(util::sprintf("string of %zu bytes", s.size()));
    return std::nullopt;
  };
  if (d.sources.size() > maxSources) return fail("too many sources");
  // These are the strings Encode writes for a source. A string added to the format has to be added
  // here too.
  for (const auto& s : d.sources)
    for (std::string_view f :
         {std::string_view(s.ID), std::string_view(s.URL), std::string_view(s.License)})
      if (auto e = tooLong(f)) return e;
  if (d.domainCount() > maxIDs) return fail("domain table too large");
  for (std::size_t i = 0; i < d.domainCount(); ++i)
    if (auto e = tooLong(d.domain(i))) return e;
  if (d.urls.size() > maxIDs) return fail("url table too large");
  if (d.ips.size() > maxIDs) return fail("ip table too large");
  if (d.cidrs.size() > maxIDs) return fail("cidr table too large");
  return std::nullopt;
}

// Writes sources, domains, URLs, addresses and networks, each table behind its 32-bit count. Open
// reads in the same order, so the two functions have to change together.
std::expected<util::Bytes, Error> Base::Encode() const {
  if (!d_) return std::unexpected(Error("nil base"));
  const Data& d = *d_;
  if (auto e = detail::snapshotLimit(d)) return std::unexpected(*e);

  writer w;
  // Only an estimate to avoid regrowing the buffer. An address takes at most 17 bytes, and a
  // network adds one for its prefix length.
  w.buf.reserve(kMinSize + d.domainBytes.size() + 2 * d.domainCount() + 32 * d.urls.size() +
                17 * d.ips.size() + 18 * d.cidrs.size() + 1100 * d.sources.size());
  w.raw(util::asBytes(kMagic));
  w.u16(kFormatVer);
  w.i64(d.builtAt.unix());
  w.u32(static_cast<std::uint32_t>(d.sources.size()));
  for (const auto& s : d.sources) {
    w.str(s.ID);
    w.str(s.URL);
    w.str(s.License);
    w.i64(s.FetchedAt.unix());
    w.raw(s.SHA256);
    w.u32(s.Entries);
  }
  w.u32(static_cast<std::uint32_t>(d.domainCount()));
  for (std::size_t i = 0; i < d.domainCount(); ++i) w.str(d.domain(i));
  w.u32(static_cast<std::uint32_t>(d.urls.size()));
  for (const auto& h : d.urls) w.raw(h);
  w.u32(static_cast<std::uint32_t>(d.ips.size()));
  for (const auto& a : d.ips) w.addr(a);
  w.u32(static_cast<std::uint32_t>(d.cidrs.size()));
  for (const auto& p : d.cidrs) {
    w.addr(p.addr());
    w.u8(static_cast<std::uint8_t>(p.bits()));
  }
  // Taken once every other field is in place, since it covers all bytes before it, the magic
  // included.
  const Digest sum = detail::sha256(w.buf);
  w.raw(sum);
  // The move is needed: buf is a member of w, so a plain return would copy the whole snapshot.
  return std::move(w.buf);
}

// Rebuilds a base from the bytes Encode produced, or fails as a whole; a partly read table is
// never returned.
std::expected<Base, Error> Open(util::ByteView snapshot) {
  // Keeps the subtraction below from wrapping, and guarantees that the body is long enough for the
  // comparison with the magic.
  if (snapshot.size() < kMinSize) return std::unexpected(fail("too short"));
  const util::ByteView body = snapshot.first(snapshot.size() - kDigestLen);
  const Digest sum = detail::sha256(body);
  if (CRYPTO_memcmp(sum.data(), snapshot.data() + body.size(), kDigestLen) != 0)
    return std::unexpected(fail("checksum mismatch"));
  if (!std::equal(kMagic.begin(), kMagic.end(), body.begin()))
    return std::unexpected(fail("bad magic"));

  reader r(body.subspan(kMagic.size()));
  const std::uint16_t ver = r.u16();
  if (ver != kFormatVer)
    return std::unexpected(
        fail(util::sprintf("unsupported version %u", static_cast<unsigned>(ver))));

  auto d = std::make_shared<Base::Data>();
  d->builtAt = util::Time::fromUnix(r.i64());
  // Each table is reserved for no more entries than the bytes left could hold, so a count that
  // passes its ceiling still cannot demand memory the file does not back.
  auto reserveFor = [&r](std::size_t n, std::size_t minBytes) {
    // With a count of 1000000 URLs but only 320 bytes left, 320 / 32 = 10 places are reserved.
    return std::min(n, r.remaining() / minBytes);
  };

  // A failed read gives 0, which passes the ceiling and skips the loop; the error is then reported
  // after the last table. The other counts work the same way.
  const std::uint32_t nsrc = r.u32();
  if (nsrc > maxSources) return std::unexpected(fail("too many sources"));
  // The smallest possible source is 50 bytes: three empty strings with their lengths, a time, a
  // digest and an entry count.
  d->sources.reserve(reserveFor(nsrc, 2 + 2 + 2 + 8 + 32 + 4));
  for (std::uint32_t i = 0; i < nsrc && !r.failed(); ++i) {
    SourceRecord s;
    s.ID = r.str();
    s.URL = r.str();
    s.License = r.str();
    s.FetchedAt = util::Time::fromUnix(r.i64());
    auto h = r.take(kDigestLen);
    // After a failed read h is empty and there is nothing to copy. The incomplete record may still
    // be pushed, but the error check at the end discards everything.
    if (!h.empty()) std::copy(h.begin(), h.end(), s.SHA256.begin());
    s.Entries = r.u32();
    d->sources.push_back(std::move(s));
  }

  const std::uint32_t ndom = r.u32();
  if (ndom > maxIDs) return std::unexpected(fail("domain table too large"));
  d->domainEnds.reserve(reserveFor(ndom, 2));
  // Names take what is left minus the two length bytes of each; a first guess that is exact
  // for a file that holds only names.
  d->domainBytes.reserve(
      r.remaining() > 2 * std::size_t{ndom} ? r.remaining() - 2 * std::size_t{ndom} : 0);
  for (std::uint32_t i = 0; i < ndom && !r.failed(); ++i) {
    const std::string_view name = r.str();
    if (!r.failed()) d->addDomain(name);
  }

  const std::uint32_t nurl = r.u32();
  if (nurl > maxIDs) return std::unexpected(fail("url table too large"));
  d->urls.reserve(reserveFor(nurl, kDigestLen));
  for (std::uint32_t i = 0; i < nurl && !r.failed(); ++i) {
    auto h = r.take(kDigestLen);
    if (r.failed()) break;
    Digest dg;
    std::copy(h.begin(), h.end(), dg.begin());
    d->urls.push_back(dg);
  }

  const std::uint32_t nip = r.u32();
  if (nip > maxIDs) return std::unexpected(fail("ip table too large"));
  // The smallest address is IPv4 with its family byte, 5 bytes; a network below needs one more.
  d->ips.reserve(reserveFor(nip, 5));
  for (std::uint32_t i = 0; i < nip && !r.failed(); ++i) {
    util::IpAddr a = r.addr();
    if (!r.failed()) d->ips.push_back(a);
  }

  const std::uint32_t ncidr = r.u32();
  if (ncidr > maxIDs) return std::unexpected(fail("cidr table too large"));
  d->cidrs.reserve(reserveFor(ncidr, 6));
  for (std::uint32_t i = 0; i < ncidr && !r.failed(); ++i) {
    const util::IpAddr a = r.addr();
    const int bits = r.u8();
    if (r.failed()) break;
    // Refuses, for example, /33 on an IPv4 address before a prefix is made from it.
    if (bits > a.bitLen()) return std::unexpected(fail("bad prefix length"));
    d->cidrs.push_back(util::IpPrefix::from(a, bits).masked());
  }

  // Comes before the test for trailing bytes, because a read that stopped early leaves bytes over
  // and would be reported under the wrong cause.
  if (r.err()) return std::unexpected(*r.err());
  if (r.remaining() != 0) return std::unexpected(fail("trailing bytes"));
  return Base(std::move(d));
}

}  // namespace velmora::threatfeed
