// Threat feeds: known phishing and malware hosts from public lists, combined into a base that the
// gateway asks about every destination.
//
// A download is parsed into typed entries (`ParseSource`: plain lists, hosts files and the
// CERT Polska table), entries of several sources are combined by a `Builder` into an immutable
// `Base`, and a base is kept between runs as a snapshot (`Base::Encode`, `Open`; `Save` and
// `Load` for the file). `Build` does it all from the feed table (`DefaultRegistry`), fetching
// each enabled source over HTTPS with `Fetcher` under strict limits: public addresses only,
// bounded time and size, redirects only within the first host.
//
//   auto report = threatfeed::Build(ctx, threatfeed::DefaultRegistry(), nullptr, true);
//   if (report) (void)threatfeed::Save(dir / "threatbase.bin", report->Base);
//   auto base = threatfeed::Load(dir / "threatbase.bin");
//   if (auto m = base->CheckHost("login.evil.example")) block(m->Indicator);
//
// Names and URLs meet in one canonical form (`NormalizeDomain`, `NormalizeURL`), used both when
// a base is built and when it is asked. Lookups never fail: what cannot be normalised is no
// match. A default-constructed `Base` is the absent base: no match, zero counts, not fresh.
//
// Thread safety: a `Base` never changes once built or opened; copies share it and any number of
// threads may look it up at once. A `Builder` belongs to one thread. Errors are values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "util/timefmt.hpp"

namespace velmora::threatfeed {

using util::Error;
using Digest = std::array<std::uint8_t, 32>;

// ---- entries and normalisation ----

enum Kind : std::uint8_t { KindDomain = 1, KindURL = 2, KindIP = 3, KindCIDR = 4 };
// "domain", "url", "ip", "cidr"; any value but 2, 3 and 4 reads as "domain".
[[nodiscard]] std::string_view String(Kind k) noexcept;

struct Entry {
  threatfeed::Kind Kind = KindDomain;
  // A normalised domain, a canonical URL, or the canonical text of an address or of a prefix
  // with its host bits cleared.
  std::string Value;
  bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t maxEntriesPerSource = 2'000'000;
inline constexpr std::size_t maxLineBytes = 65'536;

// The canonical ASCII form of a host name: lower case, IDNA (UTS #46 lookup, STD3 rules,
// non-transitional, so "ß" stays a letter of its own), no trailing dot, at least two labels.
[[nodiscard]] std::expected<std::string, Error> NormalizeDomain(std::string_view name);
// The canonical form of an http or https URL: host normalised, default port, user information
// and fragment dropped, "/" for an empty path, written as Go's net/url writes it.
[[nodiscard]] std::expected<std::string, Error> NormalizeURL(std::string_view text);

// ---- sources ----

enum Format : std::uint8_t { FormatLines = 0, FormatCertPL = 1 };
enum Use : std::uint8_t { UseBlocked = 0, UseInternal = 1, UseProduct = 2 };

struct Source {
  std::string ID;
  std::string Title;
  std::string URL;  // must be https
  threatfeed::Format Format = FormatLines;
  threatfeed::Use Use = UseBlocked;
  std::string License;
  std::string LicenseURL;
  std::string LicenseNote;
  std::string VerifiedOn;  // "YYYY-MM-DD"
  bool LiveVerified = false;
  bool AttributionRequired = false;
  std::int64_t MaxBytes = 0;  // the largest body accepted; 0 accepts none
  int MinEntries = 0;

  // Only enabled sources are fetched: licensed for the product and seen live.
  [[nodiscard]] bool Enabled() const noexcept { return Use == UseProduct && LiveVerified; }
};

// The built-in feed table, a fresh copy each call.
[[nodiscard]] std::vector<Source> DefaultRegistry();

// Parses a downloaded body by the source's format. Unusable lines are skipped; an over-long line
// or more than maxEntriesPerSource entries fail the whole source.
[[nodiscard]] std::expected<std::vector<Entry>, Error> ParseSource(const Source& src,
                                                                   util::ByteView body);

// ---- the base ----

struct SourceRecord {
  std::string ID;
  std::string URL;
  std::string License;
  util::Time FetchedAt;
  Digest SHA256{};            // of the downloaded body
  std::uint32_t Entries = 0;  // as parsed, before de-duplication
  bool operator==(const SourceRecord&) const = default;
};

struct Match {
  threatfeed::Kind Kind = KindDomain;
  std::string Indicator;  // the listed domain, canonical URL, address or prefix
  bool operator==(const Match&) const = default;
};

inline constexpr util::Duration DefaultMaxAge = std::chrono::hours(720);
inline constexpr std::size_t maxSources = 256;
inline constexpr std::size_t maxIDs = 4'000'000;    // per snapshot table
inline constexpr std::size_t maxSizeField = 1'024;  // longest snapshot string
inline constexpr std::size_t maxBuilderEntries = 8'000'000;

struct Counts {
  std::size_t Domains = 0, URLs = 0, IPs = 0, CIDRs = 0;
  bool operator==(const Counts&) const = default;
};

class Base {
 public:
  Base() = default;  // the absent base

  [[nodiscard]] bool present() const noexcept { return d_ != nullptr; }
  [[nodiscard]] util::Time BuiltAt() const;
  [[nodiscard]] const std::vector<SourceRecord>& Sources() const;

  // The name and then each parent domain; the most specific listed name wins.
  [[nodiscard]] std::optional<Match> CheckHost(std::string_view host) const;
  // The URL's host (a domain match), then the canonical URL itself.
  [[nodiscard]] std::optional<Match> CheckURL(std::string_view url) const;
  // The address table, then the first prefix that holds the address.
  [[nodiscard]] std::optional<Match> CheckIP(const util::IpAddr& ip) const;
  // An address, an address with port, a host with port, or a host.
  [[nodiscard]] std::optional<Match> CheckHostOrIP(std::string_view s) const;

  [[nodiscard]] threatfeed::Counts Counts() const noexcept;
  // Zero for an absent base, a zero build time, or a clock set before the build.
  [[nodiscard]] util::Duration Age(util::Time now) const;
  // Not older than maxAge (exactly maxAge is fresh); never for an absent base.
  [[nodiscard]] bool Fresh(util::Time now, util::Duration maxAge = DefaultMaxAge) const;

  // The snapshot. A base that Open would refuse (a table over maxIDs entries, a string over
  // maxSizeField bytes, more than maxSources sources) is refused here with Open's words.
  [[nodiscard]] std::expected<util::Bytes, Error> Encode() const;

  // The sorted tables, for tests and tools.
  [[nodiscard]] std::vector<std::string> Domains() const;
  [[nodiscard]] std::vector<Digest> URLHashes() const;
  [[nodiscard]] std::vector<util::IpAddr> IPs() const;
  [[nodiscard]] std::vector<util::IpPrefix> CIDRs() const;

  struct Data;

 private:
  friend class Builder;
  friend std::expected<Base, Error> Open(util::ByteView snapshot);
  explicit Base(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Adds one source and its entries; the record's Entries is set to entries.size(). A failure
  // keeps the entries added before it.
  [[nodiscard]] std::expected<void, Error> AddSource(SourceRecord rec,
                                                     std::span<const Entry> entries);
  // Sorts, de-duplicates and hashes into a base built at `builtAt`. The builder is empty
  // afterwards.
  [[nodiscard]] std::expected<Base, Error> Finish(util::Time builtAt);

 private:
  struct Tables;
  std::unique_ptr<Tables> t_;
};

[[nodiscard]] inline Builder NewBuilder() {
  return Builder();
}

// Reads and verifies a snapshot; each count is checked before its table is allocated.
[[nodiscard]] std::expected<Base, Error> Open(util::ByteView snapshot);

// ---- fetching and building ----

struct FetchResult {
  util::Bytes Body;
  Digest SHA256{};
  util::Time FetchedAt;  // UTC
};

// A feed is fetched only from a public address: not loopback, private, link-local, multicast,
// unspecified, nor in the shared, benchmarking, reserved, NAT64 or documentation ranges. An
// IPv4-mapped address is judged by its IPv4 form.
[[nodiscard]] bool isPublicAddr(const util::IpAddr& ip);
// The address check of feed connections, for `http::ClientConfig::filter`: an address literal
// that is not allowed gives "refusing to dial non-public address %s"; a name whose answer holds
// no allowed address gives "no public address for %s". The client takes the first allowed
// address of the answer, in its order.
[[nodiscard]] http::AddressFilter addressFilter(
    std::function<bool(const util::IpAddr&)> allowed = isPublicAddr);
// The default client's configuration: the system resolver and trust store, public addresses only.
[[nodiscard]] http::ClientConfig DefaultClientConfig();

// Time limits of one fetch.
struct Limits {
  util::Duration Connect = std::chrono::seconds(15);
  util::Duration TLSHandshake = std::chrono::seconds(15);
  util::Duration ResponseHeaders = std::chrono::seconds(30);  // after the request is sent
  util::Duration Total = std::chrono::seconds(90);            // redirects and body included
};

inline constexpr int maxRedirects = 3;  // requests per exchange: the first and two redirects

class Fetcher {
 public:
  // No client: a fresh client of DefaultClientConfig() for every fetch, so no connection is
  // reused between sources. No clock: the system clock.
  std::shared_ptr<http::Client> Client;
  const util::Clock* Now = nullptr;
  threatfeed::Limits Limits;

  [[nodiscard]] std::expected<FetchResult, Error> Fetch(const util::Context& ctx,
                                                        const Source& src) const;
};

struct SkippedSource {
  std::string ID;
  std::string Reason;
  bool operator==(const SkippedSource&) const = default;
};

struct BuildReport {
  std::vector<SourceRecord> Added;
  std::vector<SkippedSource> Skipped;
  threatfeed::Base Base;
};

// Fetches, parses and combines the enabled sources, one after another. Without fallback the first
// failing source ends the build; with fallback it is reported as skipped.
[[nodiscard]] std::expected<BuildReport, Error> Build(const util::Context& ctx,
                                                      std::span<const Source> sources,
                                                      const Fetcher* f, bool fallback);

// Writes the snapshot beside `path` under a ".threatbase-" temporary name (0600, synced) and
// renames it over `path`; the temporary file is gone on every way out.
[[nodiscard]] std::expected<void, Error> Save(const std::filesystem::path& path, const Base& b);
[[nodiscard]] std::expected<Base, Error> Load(const std::filesystem::path& path);

}  // namespace velmora::threatfeed
