// The built-in feed table, with the licence status of every feed.
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

// Configuration values: where each feed is downloaded and where its licence is published, and
// the name of the operator of the two abuse.ch feeds.
constexpr std::string_view kAbuseOperator = "abuse.ch";
// One date for the whole table: DefaultRegistry copies it into each source, so changing it makes a
// statement about the licence check of every row.
constexpr std::string_view kVerifiedOn = "2026-10-27";
// A row's 32 * kMiB comes to 33554432 bytes.
constexpr std::int64_t kMiB = 1024 * 1024;

// A table line before it becomes a Source. Rows are filled by position, so the order of the fields
// here is the order of the values in the table, and swapping two neighbouring strings would still
// compile. The strings are views and own nothing, so a Row must not outlive the text it points to.
struct Row {
  // The id goes in front of this feed's download errors. The url has to be https, or Fetch turns
  // it down.
  std::string_view id, title, url;
  Format format;
  Use use;
  // The note gives the terms in words, as the reason for the value in use.
  std::string_view license, licenseURL, note;
  // Becomes LiveVerified; the rows that carry false include usable licences whose host has not
  // been reached.
  bool live;
  // The ceiling on the decompressed body. With 0, Fetch stops with "no size ceiling" before it
  // contacts the host.
  std::int64_t maxBytes;
  // Every row with UseBlocked has 0 both here and in maxBytes. Unblocking a feed therefore means
  // setting real limits as well as changing its use.
  int minEntries;
};

}  // namespace

// Builds a new list on each call, in table order, so a caller can change its copy without
// affecting another caller's.
std::vector<Source> DefaultRegistry() {
  // These three strings are composed at run time and Row only views them, so they have to stay
  // alive, as named variables, until the loop below has copied the rows. A temporary written
  // directly into the table would leave a dangling view.
  const std::string abuseTerms = std::string(kAbuseOperator) + " community terms";
  const std::string urlhausTitle = std::string(kAbuseOperator) + " URLhaus";
  const std::string threatfoxTitle = std::string(kAbuseOperator) + " ThreatFox";
  // The format has to match the file behind the URL: FormatCertPL expects a header and
  // tab-separated columns, while FormatLines takes one value from each line.
  const Row rows[] = {
      {"certpl-warning-list", "CERT Polska Warning List",
       "https://hole.cert.pl/domains/v2/domains.txt", FormatCertPL, UseProduct,
       "CERT Polska Warning List data usage policy", "https://cert.pl/en/warning-list/",
       "The Warning List may be used by any user for any purpose, including commercial "
       "purposes... Attribution of the data source is not required.",
       true, 32 * kMiB, 1000},
      {"phishing-database-domains", "Phishing.Database active domains",
       "https://raw.githubusercontent.com/Phishing-Database/Phishing.Database/master/"
       "phishing-domains-ACTIVE.txt",
       FormatLines, UseProduct, "MIT",
       "https://github.com/Phishing-Database/Phishing.Database/blob/master/LICENSE",
       "MIT License; use, copy, modify, merge, publish and sell permitted, provided the copyright "
       "and permission notice stay with the copies; the notice is kept with this table.",
       true, 32 * kMiB, 10000},
      {"digitalside-domains", "DigitalSide Threat-Intel domains",
       "https://osint.digitalside.it/Threat-Intel/lists/latestdomains.txt", FormatLines, UseProduct,
       "MIT", "https://github.com/davidonzo/Threat-Intel/blob/master/LICENSE",
       "MIT License. The host did not answer on 2026-10-27, so the response format is unverified "
       "and the source stays disabled until a live fetch succeeds.",
       false, 16 * kMiB, 1000},
      {"quindar-dns-blocklists", "QuinDar DNS blocklists",
       "https://raw.githubusercontent.com/quindar/dns-blocklists/main/hosts/pro.txt", FormatLines,
       UseInternal, "GPL-3.0", "https://www.gnu.org/licenses/gpl-3.0.html",
       "GPL-3.0 is copyleft, so the list is not shipped inside the product; it may be used by "
       "internal, non-distributed tooling only.",
       false, 64 * kMiB, 1000},
      {"openphish", "OpenPhish", "https://openphish.com/feed.txt", FormatLines, UseBlocked,
       "proprietary", "https://openphish.com/terms.html",
       "Uses for commercial purposes, including detection, enrichment, product development and "
       "customer protection, require prior written consent.",
       false, 0, 0},
      {"abusech-urlhaus", urlhausTitle, "https://urlhaus.abuse.ch/downloads/text/", FormatLines,
       UseBlocked, abuseTerms, "https://abuse.ch/terms-of-use/",
       "Free under fair use; use by companies or for-profit needs may require a paid "
       "subscription to the enhanced commercial API.",
       false, 0, 0},
      {"abusech-threatfox", threatfoxTitle, "https://threatfox.abuse.ch/export/csv/recent/",
       FormatLines, UseBlocked, abuseTerms, "https://abuse.ch/terms-of-use/",
       "Same community terms as URLhaus: commercial or for-profit use may require the paid "
       "enhanced API.",
       false, 0, 0},
      {"spam404", "Spam404 blacklist",
       "https://raw.githubusercontent.com/Spam404/lists/master/main-blacklist.txt", FormatLines,
       UseBlocked, "none stated", "https://github.com/Spam404/lists",
       "The repository carries no licence file, so all rights are reserved by default and "
       "redistribution is not granted.",
       false, 0, 0},
      {"phishing-army", "Phishing Army",
       "https://phishing.army/download/phishing_army_blocklist_extended.txt", FormatLines,
       UseBlocked, "unresolved", "https://phishing.army/",
       "The site renders its licence section client-side; the terms could not be established "
       "from the primary source, so the feed is blocked until they are.",
       false, 0, 0},
      {"oisd", "OISD blocklist", "https://big.oisd.nl/domainswild", FormatLines, UseBlocked,
       "unresolved", "https://oisd.nl/",
       "The host did not answer on 2026-10-27 and the licence text was not reachable, so the "
       "terms are unverified.",
       false, 0, 0},
  };
  std::vector<Source> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    // The fields are assigned one by one, so a column added to Row has no effect until it gets a
    // line here.
    Source s;
    s.ID = r.id;
    s.Title = r.title;
    s.URL = r.url;
    s.Format = r.format;
    s.Use = r.use;
    s.License = r.license;
    s.LicenseURL = r.licenseURL;
    s.LicenseNote = r.note;
    s.VerifiedOn = kVerifiedOn;
    s.LiveVerified = r.live;
    // The same for each source, because Row has no column for it; a feed that demands attribution
    // would need one.
    s.AttributionRequired = false;
    // For a 32 MiB row, Fetch lets the client read up to 33554433 bytes and refuses the body if
    // that last byte is used.
    s.MaxBytes = r.maxBytes;
    s.MinEntries = r.minEntries;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velmora::threatfeed
